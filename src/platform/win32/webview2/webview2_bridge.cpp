// The bound-call protocol of the WebView2 host: the page's bridge script, the messages it posts and
// the scripts that answer them.
#include "platform/win32/webview2/webview2_bridge.h"

#include "common/text.h"

namespace tavrix::platform::win32::webview2 {

namespace {

// Calls wait in `pending` until the host settles them. The bridge is defined once per document and
// cannot be replaced by the page (non-writable, non-configurable property).
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__tavrixBridge || !window.chrome || !window.chrome.webview) return;
  const post = window.chrome.webview.postMessage.bind(window.chrome.webview);
  const pending = new Map();
  let lastId = 0;
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = ++lastId;
    pending.set(id, { resolve, reject });
    try {
      post({ id, name, args });
    } catch (error) {
      pending.delete(id);
      reject("native function " + name + " is unreachable: " + error);
    }
  });
  const define = (name) => { window[name] = (...args) => invoke(name, args); };
  const settle = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  };
  Object.defineProperty(window, "__tavrixBridge", { value: Object.freeze({ define, settle }) });
})();)JS";

std::string settleScript(std::int64_t id, bool ok, const Json& value) {
  return "window.__tavrixBridge && window.__tavrixBridge.settle(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + toPageJson(value) + ");";
}

// The scheme of an address in lower case; "" when it has none.
std::string schemeOf(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : toLowerAscii(uri.substr(0, colon));
}

}  // namespace

std::optional<BoundCall> parseBoundCall(std::string_view messageJson) {
  auto message = parseJson(messageJson);
  if (!message || !message->is_object()) return std::nullopt;
  const Json& id = (*message)["id"];
  const Json& name = (*message)["name"];
  const Json& args = (*message)["args"];
  if (!id.is_number_integer() || id.get<std::int64_t>() <= 0) return std::nullopt;
  if (!name.is_string() || name.get_ref<const std::string&>().empty() || !args.is_array()) return std::nullopt;
  return BoundCall{id.get<std::int64_t>(), name.get<std::string>(), args};
}

std::string bridgeScript() { return std::string(kBridgeScript); }

std::string defineFunctionScript(std::string_view name) {
  return "window.__tavrixBridge && window.__tavrixBridge.define(" + toPageJson(Json(std::string(name))) + ");";
}

std::string resolveCallScript(std::int64_t id, const Json& result) { return settleScript(id, true, result); }

std::string rejectCallScript(std::int64_t id, std::string_view message) {
  return settleScript(id, false, Json(std::string(message)));
}

bool isOwnDocumentUri(std::string_view uri) {
  const std::string scheme = schemeOf(uri);
  if (scheme == "data") return true;
  if (scheme != "about") return false;
  const std::string_view rest = uri.substr(scheme.size() + 1);
  return rest.substr(0, rest.find('#')) == "blank";
}

}  // namespace tavrix::platform::win32::webview2
