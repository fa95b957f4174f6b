#pragma once
// The page side of bound functions in the WebView2 host, and the text that crosses between the page
// and the host. Pure text work, no Windows calls.
//
// The bridge script (added to run at every document's creation) defines window.__tavrixBridge.
// A bound function `window[name](...args)` returns a Promise and posts {id, name, args} through
// window.chrome.webview.postMessage; the host runs the native function and settles the promise with
// a script: resolved with the JSON result, or rejected with the failure's message (a string, as the
// simulated host rejects).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tavrix::platform::win32::webview2 {

struct BoundCall {
  std::int64_t id = 0;
  std::string name;
  Json args;  // always an array
};

// Reads one posted message (the JSON text of the event); nullopt for anything that is not
// {id: positive integer, name: non-empty string, args: array}.
std::optional<BoundCall> parseBoundCall(std::string_view messageJson);

std::string bridgeScript();
// Makes `name` a bound function of the page (the bridge script must have run).
std::string defineFunctionScript(std::string_view name);
// Settle the promise of call `id`.
std::string resolveCallScript(std::int64_t id, const Json& result);
std::string rejectCallScript(std::int64_t id, std::string_view message);

// Whether a document address is the host's own document (the page given as a string: WebView2
// reports it as about:blank, or as the data: address it was navigated to). Navigation anywhere
// else is cancelled and messages from anywhere else are ignored.
bool isOwnDocumentUri(std::string_view uri);

}  // namespace tavrix::platform::win32::webview2
