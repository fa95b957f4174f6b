#include "subscription/server_cache.h"

#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "model/dpapi.h"
#include "manager/xray_manager.h"
#include "platform/files.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr int kCachedPingLimit = 500;
constexpr int kCachedLoadLimit = 40;
constexpr int kCachedLoadReplacement = 18;

bool readsOk(FieldRead read) { return read != FieldRead::WrongType; }

}  // namespace

fs::path serversCachePath(const fs::path& appDir) { return appDir / "servers_cache.json"; }
fs::path rawConfigsCachePath(const fs::path& appDir) { return appDir / "raw_configs_cache.json"; }

OrderedJson serverProfileToJson(const ServerProfile& s) {
  OrderedJson out = OrderedJson::object();
  out["index"] = s.Index;
  out["name"] = s.Name;
  out["address"] = s.Address;
  out["port"] = s.Port;
  out["pingMs"] = s.PingMs;
  out["country"] = s.Country;
  out["city"] = s.City;
  out["load"] = s.Load;
  out["available"] = s.Available;
  if (!s.SNI.empty()) out["sni"] = s.SNI;
  return out;
}

Result<ServerProfile> serverProfileFromJson(const Json& value) {
  if (!value.is_object()) return fail("a server row is not a JSON object");
  ServerProfile s;
  s.PingMs = 0;  // a missing member decodes as the zero value
  const bool good = readsOk(readField(value, "index", s.Index)) && readsOk(readField(value, "name", s.Name)) &&
                    readsOk(readField(value, "address", s.Address)) && readsOk(readField(value, "port", s.Port)) &&
                    readsOk(readField(value, "pingMs", s.PingMs)) && readsOk(readField(value, "country", s.Country)) &&
                    readsOk(readField(value, "city", s.City)) && readsOk(readField(value, "load", s.Load)) &&
                    readsOk(readField(value, "available", s.Available)) && readsOk(readField(value, "sni", s.SNI));
  if (!good) return fail("a server row has a member of the wrong type");
  return s;
}

std::optional<std::vector<ServerProfile>> decodeServerRows(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<ServerProfile> rows;
  rows.reserve(doc->size());
  for (const Json& element : *doc) {
    auto row = serverProfileFromJson(element);
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::string encodeServerRows(const std::vector<ServerProfile>& servers) {
  OrderedJson rows = OrderedJson::array();
  for (const ServerProfile& s : servers) rows.push_back(serverProfileToJson(s));
  return toIndentedJson(rows);
}

namespace {

// The protected documents of "raw_configs_cache.json" (older files hold them unprotected):
// nullopt when there is no file or it cannot be read back.
std::optional<std::vector<std::string>> readCachedDocuments(const fs::path& path) {
  auto stored = platform::readFile(path);
  if (!stored) return std::nullopt;
  std::string text = trim(*stored);
  if (!text.starts_with("[")) {
    auto clear = decryptDPAPI(text);
    if (!clear) {
      logf("[CACHE] raw configurations could not be unprotected: %s", clear.error().message.c_str());
      return std::nullopt;
    }
    text = std::move(*clear);
  }
  auto docs = parseJson(text);
  if (!docs || !docs->is_array() || docs->empty()) return std::nullopt;
  std::vector<std::string> loaded;
  loaded.reserve(docs->size());
  for (const Json& doc : *docs) loaded.push_back(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
  return loaded;
}

void removeCacheFile(const fs::path& path) {
  if (platform::fileKind(path) == platform::FileKind::Missing) return;
  if (auto removed = platform::deleteFile(path); !removed) logf("[CACHE] %s", removed.error().message.c_str());
}

}  // namespace

void XrayManager::loadServersCache() {
  std::lock_guard lock(mu);
  try {
    auto text = platform::readFile(serversCachePath(appDir));
    if (!text) return;
    auto rows = decodeServerRows(*text);
    if (!rows) {
      logf("[CACHE] %s is not a server list; ignored", utf8Text(serversCachePath(appDir)).c_str());
      return;
    }
    // The rows and their documents are one list: used together, or not at all.
    std::optional<std::vector<std::string>> docs = readCachedDocuments(rawConfigsCachePath(appDir));
    if (docs && docs->size() != rows->size()) {
      logf("[CACHE] %zu server rows and %zu documents do not pair up; the cached list is ignored", rows->size(),
           docs->size());
      return;
    }
    std::vector<ServerProfile> kept;
    std::vector<std::string> keptDocs;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      ServerProfile& row = (*rows)[i];
      if (trimView(row.Name).empty() || trimView(row.Address).empty()) continue;
      if (row.PingMs > kCachedPingLimit) row.PingMs = 0;
      if (row.Load > kCachedLoadLimit) row.Load = kCachedLoadReplacement;
      kept.push_back(std::move(row));
      if (docs) keptDocs.push_back(std::move((*docs)[i]));
    }
    if (kept.empty()) return;
    servers = std::move(kept);
    rawConfigs = std::move(keptDocs);
    purgeCheburnetAndWhitelistLocked();
    subInfo.HasKey = true;
    subInfo.StatusText = "Подписка активна";
  } catch (const std::exception& e) {
    logf("[CACHE] Recovered from panic in loadServersCache: %s", e.what());
  } catch (...) {
    logf("[CACHE] Recovered from panic in loadServersCache: unknown fault");
  }
}

void XrayManager::saveServersCacheLocked() {
  if (servers.empty()) return;
  const fs::path rowsPath = serversCachePath(appDir);
  const fs::path docsPath = rawConfigsCachePath(appDir);
  // Rows and documents are written as one unit: when either cannot be written, neither file is
  // left behind to pair up with the other's older version. A list without documents (the
  // built-in servers) leaves no documents file.
  const auto dropBoth = [&](const char* what, const std::string& why) {
    logf("[CACHE] %s not saved: %s", what, why.c_str());
    removeCacheFile(docsPath);
    removeCacheFile(rowsPath);
  };
  if (rawConfigs.empty()) {
    removeCacheFile(docsPath);
  } else {
    if (rawConfigs.size() != servers.size()) {
      return dropBoth("server list", strf("%zu rows and %zu documents", servers.size(), rawConfigs.size()));
    }
    // The documents carry the user's id: they are written only in protected form.
    std::string array = "[";
    for (std::size_t i = 0; i < rawConfigs.size(); ++i) {
      if (i > 0) array += ",";
      array += rawConfigs[i];
    }
    array += "]";
    auto protectedText = encryptDPAPI(array);
    if (!protectedText || !protectedText->starts_with(kDpapiPrefix)) {
      return dropBoth("server list",
                      protectedText ? "data protection is unavailable" : protectedText.error().message);
    }
    const auto ownerOnly = platform::FilePermissions::ownerOnly();
    if (auto written = platform::writeFileAtomic(docsPath, *protectedText, ownerOnly); !written) {
      return dropBoth("server list", written.error().message);
    }
  }
  if (auto written = platform::writeFileAtomic(rowsPath, encodeServerRows(servers)); !written) {
    dropBoth("server list", written.error().message);
  }
}

}  // namespace tavrix
