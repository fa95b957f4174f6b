#pragma once
// The manager's way to the main page. The page and its window belong to the shell, which sits
// above every subsystem; subsystems that must tell the page something (a new server list, a state
// change) run a script through this hook, which the shell installs while a page exists.
#include <functional>
#include <string_view>

namespace tavrix {

// Queues `script` to run in the main page on the page's own thread; never waits for it.
using MainPageScriptRunner = std::function<void(std::string_view script)>;

// Installs the runner (an empty function: no page, scripts are dropped).
void setMainPageScriptRunner(MainPageScriptRunner runner);
// Runs `script` in the main page when there is one; returns at once either way.
void runMainPageScript(std::string_view script);

}  // namespace tavrix
