// Helper command that hands data to a window of another process with WM_COPYDATA, the way a second
// start of the client hands its arguments to the running one.
#include "platform/win32/win32_defines.h"
// after the defines: COPYDATASTRUCT
#include <windows.h>

#include <cstdio>
#include <string>

#include "helper_commands.h"
#include "platform/window.h"

namespace tavrix::win32helper {

// copydata CLASS TITLE TAG TEXT: finds the window and sends it TEXT (without a terminator) under
// the numeric TAG; prints the window procedure's answer.
int sendCopyData(const Args& args) {
  if (args.size() != 4) return 64;
  const platform::Hwnd target = platform::findWindow(args[0], args[1]);
  if (target == 0) {
    std::printf("error: no window of class %s titled %s\n", args[0].c_str(), args[1].c_str());
    return 1;
  }
  COPYDATASTRUCT data{};
  data.dwData = static_cast<ULONG_PTR>(std::stoull(args[2]));
  data.cbData = static_cast<DWORD>(args[3].size());
  data.lpData = const_cast<char*>(args[3].data());
  const platform::LResult answer =
      platform::sendMessage(target, platform::kWmCopydata, 0, reinterpret_cast<platform::LParam>(&data));
  std::printf("%lld\n", static_cast<long long>(answer));
  return 0;
}

}  // namespace tavrix::win32helper
