// Builds the served document. Init scripts and the bridge script go before everything of the
// page itself, so the page's own scripts already see what they set up, as with a script added to
// run at document creation in WebView2.
#include "platform/sim/sim_webview_page.h"

#include <cctype>

#include "common/json.h"
#include "common/text.h"

namespace tavrix::sim::webview {

namespace {

constexpr std::string_view kEmptyDocument = "<!DOCTYPE html><html><head></head><body></body></html>";

// The bridge in the page. BASE, NAMES and LAST are filled in per document.
//  - A bound function POSTs its arguments as a JSON array to BASE + "call/" + name and resolves
//    with the native result; a native failure rejects with its message (a string, as a WebView2
//    host rejects).
//  - The event channel long-polls BASE + "events?after=N" and runs each script with an indirect
//    eval (global scope), strictly in order; a "reload" event loads the replaced document.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const base = __BASE__;
  const invoke = async (name, args) => {
    let response;
    try {
      response = await fetch(base + "call/" + encodeURIComponent(name), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
        cache: "no-store",
      });
    } catch (error) {
      throw "native function " + name + " is unreachable: " + error;
    }
    let reply = null;
    try { reply = await response.json(); } catch (error) { reply = null; }
    if (reply === null || typeof reply !== "object") {
      throw "native function " + name + " failed: HTTP " + response.status;
    }
    if (!reply.ok) throw String(reply.error);
    return reply.result;
  };
  const define = (name) => { window[name] = (...args) => invoke(name, args); };
  Object.defineProperty(window, "__tavrixBridge", { value: Object.freeze({ define }) });
  for (const name of __NAMES__) define(name);

  const run = (script) => {
    try { (0, eval)(script); } catch (error) { console.error("evaluated script failed:", error); }
  };
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  let after = __LAST__;
  const listen = async () => {
    let retry = 250;
    for (;;) {
      let reply;
      try {
        const response = await fetch(base + "events?after=" + after, { cache: "no-store" });
        if (!response.ok) throw new Error("HTTP " + response.status);
        reply = await response.json();
        retry = 250;
      } catch (error) {
        await pause(retry);
        retry = Math.min(retry * 2, 5000);
        continue;
      }
      for (const event of reply.events) {
        after = event.seq;
        if (event.reload) { location.reload(); return; }
        run(event.script);
      }
    }
  };
  listen();
})();)JS";

bool startsWithTag(std::string_view html, std::size_t at, std::string_view tag) {
  if (html.size() - at < tag.size() + 1) return false;
  if (!iequalsAscii(html.substr(at, tag.size()), tag)) return false;
  const char next = html[at + tag.size()];
  return next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next));
}

// The position just after the start tag `tag` ("<head"), or npos when the document has none.
std::size_t afterStartTag(std::string_view html, std::string_view tag) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (!startsWithTag(html, at, tag)) continue;
    const std::size_t close = html.find('>', at);
    return close == std::string_view::npos ? std::string_view::npos : close + 1;
  }
  return std::string_view::npos;
}

// Writes a backslash after the "<" of every case-insensitive occurrence of `lowerPattern`
// ("</script" becomes "<\/script"), keeping the text's own letters: inside a script the escape
// means the same string, but the HTML parser no longer sees a tag there.
std::string escapeMarkup(std::string_view text, std::string_view lowerPattern) {
  const std::string lower = toLowerAscii(text);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = lower.find(lowerPattern); at != std::string::npos; at = lower.find(lowerPattern, start)) {
    out.append(text.substr(start, at - start)).append("<\\");
    start = at + 1;
  }
  out.append(text.substr(start));
  return out;
}

std::string jsonText(const Json& value) { return toPageJson(value); }

}  // namespace

std::string scriptElement(std::string_view script) {
  const std::string safe = escapeMarkup(escapeMarkup(script, "</script"), "<!--");
  return "<script>" + safe + "</script>";
}

std::size_t headInsertPosition(std::string_view html) {
  if (const std::size_t head = afterStartTag(html, "<head"); head != std::string_view::npos) return head;
  if (const std::size_t root = afterStartTag(html, "<html"); root != std::string_view::npos) return root;
  const std::size_t doctype = afterStartTag(html, "<!doctype");
  return doctype == std::string_view::npos ? 0 : doctype;
}

std::string bridgeScript(const BridgeScriptInput& input) {
  Json names = Json::array();
  for (const auto& name : input.functionNames) names.push_back(name);
  std::string script(kBridgeScript);
  script = replaceFirst(script, "__BASE__", jsonText(input.basePath));
  script = replaceFirst(script, "__NAMES__", jsonText(names));
  script = replaceFirst(script, "__LAST__", std::to_string(input.lastEvent));
  return script;
}

std::string defineFunctionScript(std::string_view name) {
  return "window.__tavrixBridge && window.__tavrixBridge.define(" + jsonText(std::string(name)) + ");";
}

std::string assemblePage(std::string_view html, const std::vector<std::string>& initScripts,
                         const BridgeScriptInput& bridge) {
  const std::string_view document = trimView(html).empty() ? kEmptyDocument : html;
  std::string first;
  for (const auto& script : initScripts) first += scriptElement(script);
  first += scriptElement(bridgeScript(bridge));
  // No icon request: it could not carry the secret and would only be refused.
  first += "<link rel=\"icon\" href=\"data:,\">";
  const std::size_t at = headInsertPosition(document);
  std::string page;
  page.reserve(document.size() + first.size());
  page.append(document.substr(0, at)).append(first).append(document.substr(at));
  return page;
}

}  // namespace tavrix::sim::webview
