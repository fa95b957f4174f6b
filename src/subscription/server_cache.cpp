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

void XrayManager::loadServersCache() {
  std::lock_guard lock(mu);
  try {
    if (auto text = platform::readFile(serversCachePath(appDir))) {
      if (auto rows = decodeServerRows(*text)) {
        std::vector<ServerProfile> kept;
        for (ServerProfile& row : *rows) {
          if (row.Name.empty() || row.Address.empty()) continue;
          if (row.PingMs > kCachedPingLimit) row.PingMs = 0;
          if (row.Load > kCachedLoadLimit) row.Load = kCachedLoadReplacement;
          kept.push_back(std::move(row));
        }
        if (!kept.empty()) servers = std::move(kept);
      } else {
        logf("[CACHE] %s is not a server list; ignored", serversCachePath(appDir).string().c_str());
      }
    }
    if (auto stored = platform::readFile(rawConfigsCachePath(appDir))) {
      std::string text = trim(*stored);
      if (!text.starts_with("[")) {
        if (auto clear = decryptDPAPI(text); clear && !clear->empty()) {
          text = std::move(*clear);
        } else if (!clear) {
          logf("[CACHE] raw configurations could not be unprotected: %s", clear.error().message.c_str());
        }
      }
      if (auto docs = parseJson(text); docs && docs->is_array() && !docs->empty()) {
        std::vector<std::string> loaded;
        loaded.reserve(docs->size());
        for (const Json& doc : *docs) loaded.push_back(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
        rawConfigs = std::move(loaded);
      }
    }
    purgeCheburnetAndWhitelistLocked();
    if (!servers.empty()) {
      subInfo.HasKey = true;
      subInfo.StatusText = "Подписка активна";
    }
  } catch (const std::exception& e) {
    logf("[CACHE] Recovered from panic in loadServersCache: %s", e.what());
  } catch (...) {
    logf("[CACHE] Recovered from panic in loadServersCache: unknown fault");
  }
}

void XrayManager::saveServersCacheLocked() {
  if (!servers.empty()) {
    if (auto written = platform::writeFileAtomic(serversCachePath(appDir), encodeServerRows(servers)); !written) {
      logf("[CACHE] server list not saved: %s", written.error().message.c_str());
    }
  }
  if (rawConfigs.empty()) return;
  // The documents carry the user's id: they are written only in protected form.
  std::string array = "[";
  for (std::size_t i = 0; i < rawConfigs.size(); ++i) {
    if (i > 0) array += ",";
    array += rawConfigs[i];
  }
  array += "]";
  auto protectedText = encryptDPAPI(array);
  if (!protectedText || !protectedText->starts_with(kDpapiPrefix)) {
    logf("[CACHE] raw configurations not saved: %s",
         protectedText ? "data protection is unavailable" : protectedText.error().message.c_str());
    return;
  }
  const auto ownerOnly = platform::FilePermissions::ownerOnly();
  if (auto written = platform::writeFileAtomic(rawConfigsCachePath(appDir), *protectedText, ownerOnly); !written) {
    logf("[CACHE] raw configurations not saved: %s", written.error().message.c_str());
  }
}

}  // namespace tavrix
