// ui_probe press-message-box CAPTION TIMEOUT_MS
//   Waits for a message box (window class "#32770") with the caption CAPTION, prints its
//   text (UTF-8, line breaks kept) and whether it has an OK button, then presses OK. Exit code 0
//   when the box was found and pressed, 2 when none appeared within TIMEOUT_MS.
// ui_probe state CLASS TITLE
//   Prints one line about the top-level window of that class and title ("-" for any title):
//   "visible=0|1 iconic=0|1 rect=LEFT,TOP,RIGHT,BOTTOM style=0x... exstyle=0x...".
// ui_probe post CLASS TITLE MESSAGE WPARAM LPARAM
//   Posts the message (numbers, decimal or 0x hexadecimal) to that window, as the shell or
//   another program would.
// ui_probe move CLASS TITLE X Y
//   Moves that window, keeping its size, as a user dragging its title bar would end up.
// ui_probe pixel CLASS TITLE
//   Has that window repaint its background and prints the colour of its client area's top left
//   corner as it reaches the screen, "RRGGBB".
// The last four exit with 2 when no such window exists.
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

HWND findTopLevel(const std::wstring& className, const std::wstring& title) {
  return ::FindWindowW(className.c_str(), title == L"-" ? nullptr : title.c_str());
}

unsigned long long number(const wchar_t* text) { return std::wcstoull(text, nullptr, 0); }

int printState(HWND window) {
  RECT rect{};
  ::GetWindowRect(window, &rect);
  std::printf("visible=%d iconic=%d rect=%ld,%ld,%ld,%ld style=0x%08lx exstyle=0x%08lx\n",
              ::IsWindowVisible(window) ? 1 : 0, ::IsIconic(window) ? 1 : 0, rect.left, rect.top, rect.right,
              rect.bottom, static_cast<unsigned long>(::GetWindowLongPtrW(window, GWL_STYLE)),
              static_cast<unsigned long>(::GetWindowLongPtrW(window, GWL_EXSTYLE)));
  return 0;
}

int windowCommand(int argc, wchar_t** argv) {
  const std::wstring command = argv[1];
  HWND window = findTopLevel(argv[2], argv[3]);
  if (window == nullptr) {
    std::printf("no window of class \"%s\"\n", toUtf8(argv[2]).c_str());
    return 2;
  }
  if (command == L"state" && argc == 4) return printState(window);
  if (command == L"post" && argc == 7) {
    const bool posted = ::PostMessageW(window, static_cast<UINT>(number(argv[4])), static_cast<WPARAM>(number(argv[5])),
                                       static_cast<LPARAM>(number(argv[6]))) != FALSE;
    return posted ? 0 : 1;
  }
  if (command == L"pixel" && argc == 4) {
    ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    ::Sleep(300);  // the owner paints on its own thread
    POINT corner{4, 4};
    ::ClientToScreen(window, &corner);
    HDC screen = ::GetDC(nullptr);
    const COLORREF color = ::GetPixel(screen, corner.x, corner.y);
    ::ReleaseDC(nullptr, screen);
    if (color == CLR_INVALID) return 1;
    std::printf("%02x%02x%02x\n", GetRValue(color), GetGValue(color), GetBValue(color));
    return 0;
  }
  if (command == L"move" && argc == 6) {
    const bool moved = ::SetWindowPos(window, nullptr, static_cast<int>(std::wcstol(argv[4], nullptr, 10)),
                                      static_cast<int>(std::wcstol(argv[5], nullptr, 10)), 0, 0,
                                      SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE) != FALSE;
    return moved ? 0 : 1;
  }
  return 64;
}

}  // namespace

// Wide arguments: a caption in Cyrillic does not survive the ANSI code page of a narrow argv.
int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"press-message-box") {
    return pressMessageBox(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  }
  if (argc >= 4) {
    const int result = windowCommand(argc, argv);
    if (result != 64) return result;
  }
  std::fprintf(stderr,
               "usage: ui_probe press-message-box CAPTION TIMEOUT_MS | state CLASS TITLE |\n"
               "       post CLASS TITLE MESSAGE WPARAM LPARAM | move CLASS TITLE X Y | pixel CLASS TITLE\n");
  return 64;
}
