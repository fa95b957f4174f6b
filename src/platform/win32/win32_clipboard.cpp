// The clipboard on Windows: OpenClipboard (a few tries while another program holds it), the
// Unicode text format first and the ANSI one as a fallback, SetClipboardData with movable memory.
#include "platform/win32/win32_internal.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "platform/clipboard.h"

#ifdef _MSC_VER
#pragma comment(lib, "user32.lib")
#endif

namespace tavrix::platform::clipboard_os {

namespace {

constexpr int kOpenAttempts = 5;
constexpr DWORD kOpenRetryPauseMs = 15;
constexpr SIZE_T kAnsiLimit = 65536;

// Opens the clipboard for the calling thread and closes it when it goes.
class OpenedClipboard {
 public:
  OpenedClipboard() {
    for (int attempt = 0; attempt < kOpenAttempts && !open_; ++attempt) {
      open_ = ::OpenClipboard(nullptr) != FALSE;
      if (!open_) ::Sleep(kOpenRetryPauseMs);
    }
  }
  ~OpenedClipboard() {
    if (open_) ::CloseClipboard();
  }
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  bool isOpen() const { return open_; }

 private:
  bool open_ = false;
};

// The locked bytes of a clipboard handle for the life of the object.
class LockedData {
 public:
  explicit LockedData(HANDLE data) : data_(data), bytes_(data ? ::GlobalLock(data) : nullptr) {}
  ~LockedData() {
    if (bytes_) ::GlobalUnlock(data_);
  }
  LockedData(const LockedData&) = delete;
  LockedData& operator=(const LockedData&) = delete;
  const void* bytes() const { return bytes_; }
  SIZE_T size() const { return bytes_ ? ::GlobalSize(data_) : 0; }

 private:
  HANDLE data_;
  void* bytes_;
};

std::string unicodeText() {
  LockedData locked(::GetClipboardData(CF_UNICODETEXT));
  if (!locked.bytes()) return {};
  std::wstring_view units(static_cast<const wchar_t*>(locked.bytes()), locked.size() / sizeof(wchar_t));
  units = units.substr(0, units.find(L'\0'));
  return win32::narrow(units);
}

std::string ansiText() {
  LockedData locked(::GetClipboardData(CF_TEXT));
  if (!locked.bytes()) return {};
  std::string_view bytes(static_cast<const char*>(locked.bytes()), locked.size() < kAnsiLimit ? locked.size() : kAnsiLimit);
  bytes = bytes.substr(0, bytes.find('\0'));
  if (bytes.empty()) return {};
  const int wideLength = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wideLength > 0 ? wideLength : 0), L'\0');
  if (wideLength > 0) {
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), wideLength);
  }
  return win32::narrow(wide);
}

}  // namespace

std::optional<std::string> readText() {
  OpenedClipboard clipboard;
  if (!clipboard.isOpen()) return std::nullopt;
  std::string text = unicodeText();
  if (trimView(text).empty()) text = ansiText();
  if (text.empty()) return std::nullopt;
  return text;
}

bool writeText(std::string_view text) {
  OpenedClipboard clipboard;
  if (!clipboard.isOpen()) return false;
  ::EmptyClipboard();
  const std::wstring wide = win32::widen(text);
  const SIZE_T size = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, size);
  if (!memory) return false;
  void* bytes = ::GlobalLock(memory);
  if (!bytes) {
    ::GlobalFree(memory);
    return false;
  }
  std::memcpy(bytes, wide.c_str(), size);
  ::GlobalUnlock(memory);
  if (!::SetClipboardData(CF_UNICODETEXT, memory)) {
    ::GlobalFree(memory);
    return false;
  }
  return true;  // the clipboard owns the memory now
}

}  // namespace tavrix::platform::clipboard_os
