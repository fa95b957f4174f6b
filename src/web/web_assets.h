#pragma once
// The files of src/web, embedded into the program at build time (see embed_web_assets.cmake).
#include <string_view>

namespace tavrix::web {

// The text of an embedded file by its name (e.g. "shortcut_guard.js"); empty when there is none.
std::string_view asset(std::string_view fileName);

}  // namespace tavrix::web
