// What the client accepts from and puts on the clipboard; the operating system's side is
// clipboard_os (sim_clipboard.cpp, win32_clipboard.cpp).
#include "platform/clipboard.h"

#include "common/text.h"

namespace tavrix::platform {

std::string getClipboardText() {
  const std::optional<std::string> text = clipboard_os::readText();
  return text ? trim(*text) : std::string();
}

bool setClipboardText(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  return clipboard_os::writeText(text);
}

}  // namespace tavrix::platform
