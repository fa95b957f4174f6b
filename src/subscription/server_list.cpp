// The manager's server list: committing a parsed subscription, the purge of excluded kinds and the
// page notification.
#include <string>
#include <vector>

#include "common/task.h"
#include "manager/page_events.h"
#include "manager/xray_manager.h"
#include "manager/main_page.h"
#include "model/server_names.h"
#include "subscription/fetch.h"
#include "subscription/share_links.h"

namespace tavrix {

namespace {

constexpr std::string_view kUnknownFormat = "не удалось распознать формат подписки";

}  // namespace

Result<std::vector<ServerProfile>> XrayManager::parseBase64Vless(std::string_view body, CommitGate* gate) {
  std::lock_guard lock(mu);
  return parseBase64VlessLocked(body, gate);
}

Result<std::vector<ServerProfile>> XrayManager::parseBase64VlessLocked(std::string_view body, CommitGate* gate) {
  std::vector<ParsedServer> parsed = parseSubscriptionBody(body, servers);
  if (parsed.empty()) return fail(std::string(kUnknownFormat));
  if (gate && !gate->claim()) return fail(std::string(kAbandonedDownloadText));
  std::vector<ServerProfile> rows;
  std::vector<std::string> docs;
  rows.reserve(parsed.size());
  docs.reserve(parsed.size());
  for (ParsedServer& p : parsed) {
    rows.push_back(std::move(p.profile));
    docs.push_back(std::move(p.rawConfig));
  }
  servers = std::move(rows);
  rawConfigs = std::move(docs);
  purgeCheburnetAndWhitelistLocked();  // also saves the cache
  subInfo.HasKey = true;
  subInfo.StatusText = "Подписка активна";
  notifySubscriptionUpdated();
  return servers;
}

void XrayManager::purgeCheburnetAndWhitelistLocked() {
  if (servers.empty()) return;
  std::vector<ServerProfile> keptServers;
  std::vector<std::string> keptDocs;
  keptServers.reserve(servers.size());
  keptDocs.reserve(rawConfigs.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string_view doc = i < rawConfigs.size() ? std::string_view(rawConfigs[i]) : std::string_view();
    const std::string& name = servers[i].Name;
    if (isCheburnetServerName(name) || isCsqttServerName(name) || documentNamesExcludedKind(doc)) continue;
    keptServers.push_back(std::move(servers[i]));
    if (i < rawConfigs.size()) keptDocs.push_back(std::move(rawConfigs[i]));
  }
  if (keptServers.empty()) {
    servers = GetDefaultServers();
    rawConfigs.clear();
  } else {
    servers = std::move(keptServers);
    rawConfigs = std::move(keptDocs);
  }
  for (std::size_t i = 0; i < servers.size(); ++i) servers[i].Index = static_cast<int>(i);
  if (settings.SelectedServer >= static_cast<std::int64_t>(servers.size())) settings.SelectedServer = 0;
  saveServersCacheLocked();
}

void XrayManager::notifySubscriptionUpdated() {
  // Never waits on the UI thread: the caller may hold mu.
  goTask("notifySubscriptionUpdated", [] { runMainPageScript(pageEventScript(PageEvent::SubscriptionUpdated)); });
}

}  // namespace tavrix
