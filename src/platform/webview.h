#pragma once
// The embedded browser view hosted in a top-level window (WebView2 on Windows; on the simulated
// host a loopback bridge that a real Chromium window attaches to).
// A view belongs to the thread that created it: evaluate() is called on that thread only; every
// other thread goes through dispatch(), which queues the work and wakes the owner thread with the
// message kWebViewDispatchMessage; the owner's message loop then calls drainDispatched(). On
// Windows the message is posted to the view's window, whose procedure drains the queue as well, so
// dispatched work also runs while a modal loop (a menu, a window drag, a message box) has the thread;
// the simulated host posts it to the thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/types.h"

namespace tavrix::platform {

inline constexpr std::uint32_t kWebViewDispatchMessage = 0x8000;

struct WebViewOptions {
  std::string userDataFolder;  // UTF-8 (utf8Text of the path)
  std::string title;
  int width = 0;
  int height = 0;
  int iconResource = 0;
  bool centred = true;
  bool devTools = false;
  bool autoFocus = false;
};

// A bound native function: the page's JSON arguments in, one JSON result out (null = no value).
// A thrown exception rejects the page's promise with its message.
using BoundFunction = std::function<Json(const Json& args)>;

class WebView {
 public:
  virtual ~WebView() = default;
  virtual Hwnd window() const = 0;
  virtual void addInitScript(std::string_view script) = 0;
  // The function runs on the UI thread, in turn with dispatched work: for functions that touch
  // windows or the view.
  virtual void bind(std::string_view name, BoundFunction fn) = 0;
  // The function runs on a background task, so that the window stays responsive while it waits
  // on the network or on other processes; the page's promise settles when it returns.
  virtual void bindBackground(std::string_view name, BoundFunction fn) = 0;
  virtual void setHtml(std::string_view html) = 0;
  virtual void evaluate(std::string_view script) = 0;
  virtual void dispatch(std::function<void()> work) = 0;
  virtual void drainDispatched() = 0;
  virtual void destroy() = 0;
};

// Creates the view and its window on the calling thread; nullptr when it cannot be created.
// The window starts hidden; its owner shows it.
std::shared_ptr<WebView> createWebView(const WebViewOptions& options);

// Reading the arguments of a bound call as a typed host does: the page's JSON array must hold
// exactly the number of values the function takes; null reads as the type's empty value (0, "",
// false, no strings; "" inside a list); any other type, or a number with a fraction, is an error
// naming the argument. A bound function throws such an error to reject the page's promise.
Result<void> expectArgCount(const Json& args, std::size_t count);
Result<std::int64_t> intArg(const Json& args, std::size_t index);
Result<std::string> stringArg(const Json& args, std::size_t index);
Result<bool> boolArg(const Json& args, std::size_t index);
Result<std::vector<std::string>> stringListArg(const Json& args, std::size_t index);

}  // namespace tavrix::platform
