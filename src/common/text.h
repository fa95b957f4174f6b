#pragma once
// Small text helpers used everywhere.
#include <cstdarg>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/printf_format.h"

namespace tavrix {

// printf-style formatting into a std::string ("%v" is not supported; use "%s").
std::string strf(const char* fmt, ...) TAVRIX_PRINTF(1, 2);
std::string vstrf(const char* fmt, va_list args);

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool iequalsAscii(std::string_view a, std::string_view b);
bool containsAscii(std::string_view haystack, std::string_view needle);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Replaces the first occurrence of `from`; returns the text unchanged when absent.
std::string replaceFirst(std::string_view s, std::string_view from, std::string_view to);
// Two lower-case hexadecimal digits per byte: "\x00\x0f\xa0\xff" -> "000fa0ff".
std::string toHex(std::string_view bytes);

// A path as UTF-8 text and back. Paths cross into texts (log lines, shell targets, command
// arguments) this way: on Windows path::string() and path(std::string) would use the ANSI code
// page and lose letters outside it, such as a Cyrillic user name in the application folder.
std::string utf8Text(const std::filesystem::path& path);
std::filesystem::path utf8Path(std::string_view text);

}  // namespace tavrix
