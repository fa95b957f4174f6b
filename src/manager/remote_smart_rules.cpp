// The service's smart rules: the cached copy, the download through the physical interface and the
// hot reload of a running "smart" connection when they change.
#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/log.h"
#include "common/netaddr.h"
#include "common/text.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/socket.h"
#include "winnet/physical_route.h"

namespace tavrix {

namespace {

constexpr const char* kSmartRulesCacheFile = "smart_rules.json";
constexpr long kStatusOk = 200;

// A document the client may use: it decodes and its version is at least 1.
Result<RemoteSmartRules> acceptedDocument(std::string_view body) {
  Result<RemoteSmartRules> rules = decodeRemoteSmartRules(body);
  if (!rules) return fail("invalid smart_rules json: " + rules.error().message);
  if (rules->Version < 1) return fail("invalid smart_rules version < 1");
  return rules;
}

// Where the download leaves: the physical interface (cached, else detected and cached) and its
// IPv4 address; without a known interface, the physical interface's address alone.
PhysicalBinding smartRulesBinding() {
  PhysicalBinding binding = physicalInterfaceBinding();
  if (binding.localIPv4.empty()) {
    std::string local = GetPhysicalInterfaceIPv4("");
    if (const auto address = parseIp(local); address && address->isV4()) binding.localIPv4 = std::move(local);
  }
  return binding;
}

// What the download received: the answer's status and at most `cap` bytes of its body.
struct SmartRulesDownload {
  long status = 0;
  std::string body;
  bool cut = false;  // the body went on past `cap`; the rest was not read
};

Result<SmartRulesDownload> downloadSmartRules(const HttpLimits& limits) {
  const PhysicalBinding binding = smartRulesBinding();
  HttpRequest request = smartRulesRequest();
  request.limits = limits;
  // The body is cut at the cap below rather than refused for its size.
  request.limits.maxBody = std::numeric_limits<std::uint64_t>::max();
  request.prepareSocket = [binding](platform::SocketHandle socket, int family) {
    // Nothing known to bind to: the request still goes out, unbound.
    if (binding.interfaceIndex < 1 && binding.localIPv4.empty()) return true;
    return platform::bindSocketToInterface(socket, family, binding.interfaceIndex, binding.localIPv4);
  };
  SmartRulesDownload download;
  const std::uint64_t cap = limits.maxBody;
  request.onHeaders = [&download](long status, const auto&) { download.status = status; };
  request.onBody = [&download, cap](std::string_view piece) -> Result<void> {
    const std::size_t room = static_cast<std::size_t>(cap - std::min<std::uint64_t>(cap, download.body.size()));
    download.body.append(piece.substr(0, std::min(room, piece.size())));
    if (piece.size() <= room) return ok();
    download.cut = true;
    return fail("the body is longer than the cap");
  };
  Result<HttpResponse> response = httpRequest(request);
  if (response) {
    download.status = response->status;
    return download;
  }
  if (download.cut) return download;
  if (download.status == 0) return fail("failed to fetch smart_rules: " + response.error().message);
  if (download.status != kStatusOk) return download;  // the status is the news, not the body
  return fail("failed to read smart_rules body: " + response.error().message);
}

}  // namespace

void XrayManager::loadCachedRemoteSmartRules() {
  Result<std::string> cached = platform::readFile(appDir / kSmartRulesCacheFile);
  if (!cached) return;
  Result<RemoteSmartRules> rules = acceptedDocument(*cached);
  if (!rules) return;
  std::string hash = platform::sha256Hex(*cached);
  const int version = rules->Version;
  {
    std::unique_lock lock(remoteRulesMu);
    remoteSmartRules = std::move(*rules);
    remoteRulesHash = std::move(hash);
  }
  logf("[SmartRules] Loaded cached remote rules (version: %d)", version);
}

Result<bool> XrayManager::SyncRemoteSmartRules() {
  Result<SmartRulesDownload> download = downloadSmartRules(smartRulesLimits);
  if (!download) return std::unexpected(download.error());
  if (download->status != kStatusOk) return fail(strf("server returned status: %ld", download->status));
  Result<RemoteSmartRules> rules = acceptedDocument(download->body);
  if (!rules) return std::unexpected(rules.error());

  std::string hash = platform::sha256Hex(download->body);
  {
    std::shared_lock lock(remoteRulesMu);
    if (hash == remoteRulesHash) return false;
  }
  if (auto written = platform::writeFileAtomic(appDir / kSmartRulesCacheFile, download->body); !written) {
    // The rules still apply now; the next start downloads them again.
    logf("WARN: [SmartRules] cache not written: %s", written.error().message.c_str());
  }
  const RemoteSmartRules& r = *rules;
  logf("[SmartRules] Remote rules updated to version %d (direct: %zu domains, %zu ips; proxy: %zu domains, %zu ips; "
       "block: %zu domains, %zu ips)",
       r.Version, r.Direct.Domains.size(), r.Direct.IPs.size(), r.Proxy.Domains.size(), r.Proxy.IPs.size(),
       r.Block.Domains.size(), r.Block.IPs.size());
  {
    std::unique_lock lock(remoteRulesMu);
    remoteSmartRules = std::move(*rules);
    remoteRulesHash = std::move(hash);
  }

  bool reload = false;
  {
    std::lock_guard lock(mu);
    reload = isRunning && (settings.RoutingMode.empty() || settings.RoutingMode == kRoutingSmart);
  }
  if (reload) {
    logf("[SmartRules] In-flight HotReloadRouting triggered by updated remote smart rules");
    startHotReloadTask();
  }
  return true;
}

void XrayManager::SyncRemoteSmartRulesAsync() {
  tasks_.go("SyncRemoteSmartRules", [this] {
    if (Result<bool> synced = SyncRemoteSmartRules(); !synced) {
      logf("[SmartRules] synchronisation failed: %s", synced.error().message.c_str());
    }
  });
}

}  // namespace tavrix
