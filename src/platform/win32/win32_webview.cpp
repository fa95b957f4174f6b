// The web view on Windows: createWebView, which has no WebView2 host to create a view with yet.
#include <memory>

#include "platform/webview.h"

namespace tavrix::platform {

// The WebView2 host (the browser control in a top-level window, its bindings and dispatch queue)
// comes with the Windows build of the view; until then no view can be created here, which the
// boot treats like a missing WebView2 runtime.
std::shared_ptr<WebView> createWebView(const WebViewOptions&) { return nullptr; }

}  // namespace tavrix::platform
