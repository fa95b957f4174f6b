#pragma once
// The document the web view bridge serves: the page's own HTML with the init scripts and the
// bridge script placed first in its head. Not for use outside src/platform/sim.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::sim::webview {

// An inline <script> element holding `script`. "</script" and "<!--" in the text are written
// so that they cannot end the element early or change how the parser reads it.
std::string scriptElement(std::string_view script);

// Where the first child of the document head goes: right after the <head> start tag; without
// one, after the <html> start tag; without that, after the doctype; otherwise the very start.
std::size_t headInsertPosition(std::string_view html);

struct BridgeScriptInput {
  std::string basePath;                    // "/TOKEN/"
  std::vector<std::string> functionNames;  // bound functions that exist when the page is served
  std::uint64_t lastEvent = 0;             // events up to this one belong to earlier documents
};

// The script that gives the page its bound functions (globals returning promises) and runs the
// scripts the native side evaluates, in order.
std::string bridgeScript(const BridgeScriptInput& input);
// Defines one more bound function on a page that is already running the bridge script.
std::string defineFunctionScript(std::string_view name);

// The served document: `html` (an empty document when it is empty) with `initScripts`, each as
// its own element, then the bridge script and an empty icon (so the browser asks for no
// favicon outside the secret path), at the start of the head.
std::string assemblePage(std::string_view html, const std::vector<std::string>& initScripts,
                         const BridgeScriptInput& bridge);

}  // namespace tavrix::sim::webview
