// ui_probe press-message-box CAPTION TIMEOUT_MS
//   Waits for a message box (window class "#32770") with the caption CAPTION, prints its
//   text (UTF-8, line breaks kept) and whether it has an OK button, then presses OK. Exit code 0
//   when the box was found and pressed, 2 when none appeared within TIMEOUT_MS.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string toUtf8(const std::wstring& wide) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), length, nullptr, nullptr);
  text.resize(text.size() - 1);
  return text;
}

std::wstring windowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

struct BoxContents {
  std::wstring message;  // the longest static text: the box's message
  bool hasOk = false;
};

BOOL CALLBACK collectChild(HWND child, LPARAM param) {
  auto* contents = reinterpret_cast<BoxContents*>(param);
  wchar_t className[64] = {};
  ::GetClassNameW(child, className, 64);
  const std::wstring text = windowText(child);
  if (::lstrcmpiW(className, L"Static") == 0 && text.size() > contents->message.size()) contents->message = text;
  if (::lstrcmpiW(className, L"Button") == 0 && ::GetDlgCtrlID(child) == IDOK) contents->hasOk = true;
  return TRUE;
}

int pressMessageBox(const std::wstring& caption, DWORD timeoutMs) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  HWND box = nullptr;
  while ((box = ::FindWindowW(L"#32770", caption.c_str())) == nullptr) {
    if (::GetTickCount64() >= deadline) {
      std::printf("no message box \"%s\" appeared\n", toUtf8(caption).c_str());
      return 2;
    }
    ::Sleep(100);
  }
  BoxContents contents;
  ::EnumChildWindows(box, collectChild, reinterpret_cast<LPARAM>(&contents));
  std::printf("text: %s\nok button: %s\n", toUtf8(contents.message).c_str(), contents.hasOk ? "yes" : "no");
  std::fflush(stdout);
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return 0;
}

}  // namespace

// Wide arguments: a caption in Cyrillic does not survive the ANSI code page of a narrow argv.
int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"press-message-box") {
    return pressMessageBox(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  }
  std::fprintf(stderr, "usage: ui_probe press-message-box CAPTION TIMEOUT_MS\n");
  return 64;
}
