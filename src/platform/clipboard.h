#pragma once
// The desktop clipboard as text. Text crosses this boundary as UTF-8; the clipboard holds it in
// its Unicode text format.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::platform {

// The clipboard's text with surrounding white space trimmed; "" when it holds no text, only white
// space, or stays busy.
std::string getClipboardText();
// Replaces the clipboard's content with `text`. False for empty text, for text containing a zero
// character, and when the clipboard stays busy or refuses the data.
bool setClipboardText(std::string_view text);

namespace clipboard_os {
// The clipboard's text as it is (nullopt when it cannot be opened or holds no text).
std::optional<std::string> readText();
// Empties the clipboard and puts `text` on it (non-empty, without zero characters).
bool writeText(std::string_view text);
}  // namespace clipboard_os

}  // namespace tavrix::platform
