// Any subscription body the service (or someone in its place) may send: decoding and reading it
// never crashes, and every accepted server comes with a core document that is valid JSON naming
// exactly one VLESS outbound, and a row that fits the list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "subscription/fetch.h"
#include "subscription/share_links.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // A previous list so that the carry-over of measurements is exercised as well.
  static const std::vector<tavrix::ServerProfile> previous = [] {
    std::vector<tavrix::ServerProfile> rows(3);
    rows[0].Available = true;
    rows[0].PingMs = 40;
    rows[1].Name = "VLESS Узел #2";
    rows[1].PingMs = 300;
    rows[1].Available = true;
    return rows;
  }();
  const std::vector<tavrix::ParsedServer> servers = tavrix::parseSubscriptionBody(body, previous);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const tavrix::ParsedServer& s = servers[i];
    check(s.profile.Index == static_cast<int>(i));
    check(s.profile.Port >= 1 && s.profile.Port <= 65535);
    check(s.profile.Available ? s.profile.PingMs >= 1 : s.profile.PingMs == -1);
    auto doc = tavrix::parseJson(s.rawConfig);
    check(doc.has_value() && doc->is_object());
    const tavrix::Json& outbounds = (*doc)["outbounds"];
    check(outbounds.is_array() && outbounds.size() == 1);
    check(outbounds[0]["protocol"] == "vless");
    check(outbounds[0]["settings"]["vnext"][0]["address"] == s.dialAddress);
  }
  // The same bytes as a JSON-array subscription.
  if (auto doc = tavrix::parseJson(body); doc && doc->is_array()) {
    const auto rows = tavrix::jsonArraySubscriptionRows(*doc, previous);
    check(rows.size() == doc->size());
  }
  return 0;
}
