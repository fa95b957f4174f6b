// The subscription download: key to address, the request with its one retry on the other path,
// the account header, and the two body forms (JSON array, share links).
#include "subscription/fetch.h"

#include <cstdint>
#include <optional>

#include "common/log.h"
#include "common/text.h"
#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "net/service_endpoints.h"
#include "subscription/share_links.h"
#include "subscription/sub_info.h"
#include "subscription/sub_url.h"

namespace tavrix {

namespace {

constexpr int kDefaultPort = 443;
constexpr int kJsonKeptPingMs = 18;

// What the client reads of one element of a JSON-array subscription.
struct JsonServer {
  std::string name;
  std::string address;
  int port = 0;
  std::string sni;
};

bool typedOk(FieldRead read) { return read != FieldRead::WrongType; }

// A member that must be an object when present; null/absent reads as an empty object.
std::optional<const Json*> objectMember(const Json& parent, const char* key) {
  static const Json kEmpty = Json::object();
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) return std::nullopt;
  return &*it;
}

// Reads "address" and "port" of an object; false on a wrong type.
bool readEndpoint(const Json& object, std::string& address, int& port) {
  return typedOk(readField(object, "address", address)) && typedOk(readField(object, "port", port));
}

// nullopt when the element does not have the shape the client reads (wrong member types).
std::optional<JsonServer> readJsonServer(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  JsonServer out;
  if (!typedOk(readField(element, "remarks", out.name))) return std::nullopt;
  const auto outbounds = element.find("outbounds");
  if (outbounds == element.end() || outbounds->is_null()) return out;
  if (!outbounds->is_array()) return std::nullopt;
  for (const Json& outbound : *outbounds) {
    if (!outbound.is_object()) return std::nullopt;
    const auto stream = objectMember(outbound, "streamSettings");
    const auto settings = objectMember(outbound, "settings");
    if (!stream || !settings) return std::nullopt;
    const auto reality = objectMember(**stream, "realitySettings");
    const auto tls = objectMember(**stream, "tlsSettings");
    if (!reality || !tls) return std::nullopt;
    std::string realityName, tlsName;
    if (!typedOk(readField(**reality, "serverName", realityName)) || !typedOk(readField(**tls, "serverName", tlsName))) {
      return std::nullopt;
    }
    if (!realityName.empty()) {
      out.sni = realityName;
    } else if (!tlsName.empty()) {
      out.sni = tlsName;
    }
    std::string address;
    int port = 0;
    if (!readEndpoint(**settings, address, port)) return std::nullopt;
    if (!address.empty()) {
      out.address = address;
      out.port = port;
      return out;
    }
    const auto vnext = (*settings)->find("vnext");
    if (vnext != (*settings)->end() && !vnext->is_null()) {
      if (!vnext->is_array()) return std::nullopt;
      if (!vnext->empty()) {
        if (!vnext->front().is_object() || !readEndpoint(vnext->front(), address, port)) return std::nullopt;
        out.address = address;
        out.port = port;
        return out;
      }
    }
  }
  return out;
}

// Header counters can be anything up to the 64-bit limit: sums stop there instead of wrapping.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? (a > 0 ? INT64_MAX : INT64_MIN) : sum;
}

std::int64_t asCounter(std::uint64_t n) { return n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(n); }

// One download of a subscription address: the answer, and the account header of a 200 answer
// (also of one whose body then failed to arrive).
struct SubscriptionDownload {
  Result<HttpResponse> answer;
  bool bodyReadFailed = false;  // a 200 answer arrived, then reading its body failed
  std::optional<std::string> userinfo;  // "Subscription-Userinfo" of a 200 answer

  bool ok() const { return answer && answer->status == 200; }
};

SubscriptionDownload downloadSubscription(const std::string& url) {
  HttpRequest request = subscriptionRequest(url);
  // Every redirect hop is held to the rule of the address itself.
  request.allowRedirect = &vetSubscriptionRedirect;
  long headStatus = 0;
  std::optional<std::string> headUserinfo;
  request.onHeaders = [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    headStatus = status;
    headUserinfo = HttpResponse{.headers = headers}.header("Subscription-Userinfo");
  };
  SubscriptionDownload out{.answer = httpRequest(request)};
  if (out.ok()) {
    out.userinfo = out.answer->header("Subscription-Userinfo");
  } else if (!out.answer && headStatus == 200) {
    out.bodyReadFailed = true;
    out.userinfo = std::move(headUserinfo);
  }
  return out;
}

// A status other than 200: the service refused the key (4xx) or failed itself (5xx); anything
// else is not an answer a subscription has.
ErrorKind subscriptionStatusKind(long status) {
  if (status >= 400 && status < 500) return ErrorKind::Refused;
  if (status >= 500 && status < 600) return ErrorKind::ServiceFailed;
  return ErrorKind::InvalidAnswer;
}

}  // namespace

std::string alternativeSubscriptionUrl(std::string_view url) {
  if (url.find("/json/") != std::string_view::npos) return replaceFirst(url, "/json/", "/sub/");
  if (url.find("/sub/") != std::string_view::npos) return replaceFirst(url, "/sub/", "/json/");
  return std::string(url);
}

std::vector<ServerProfile> jsonArraySubscriptionRows(const Json& elements, const std::vector<ServerProfile>& previous) {
  std::vector<ServerProfile> rows;
  rows.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::optional<JsonServer> read = readJsonServer(elements[i]);
    JsonServer server = read.value_or(JsonServer{});
    if (server.name.empty()) server.name = strf("Сервер #%zu", i + 1);
    if (server.port == 0) server.port = kDefaultPort;
    const NodeClass node = read ? classifyJsonSubscriptionServer(server.name, server.address) : NodeClass::Velcor;

    ServerProfile row;
    row.Index = static_cast<int>(i);
    row.Name = server.name;
    row.Address = std::string(serviceNode(node).address);
    row.Port = server.port;
    row.Country = std::string(nodeCountry(node));
    row.City = std::string(nodeCity(node));
    row.SNI = server.sni;
    row.Load = 0;
    if (i < previous.size()) {
      const bool measured = previous[i].Available && previous[i].PingMs > 0;
      row.PingMs = measured ? kJsonKeptPingMs : -1;
      row.Available = measured;
    } else {
      row.PingMs = kJsonKeptPingMs;
      row.Available = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string XrayManager::ExtractUserUUID(std::string_view key) const { return extractUserUuid(key); }

Result<std::vector<ServerProfile>> XrayManager::commitJsonArraySubscription(const Json& elements, CommitGate* gate) {
  std::lock_guard lock(mu);
  std::vector<ServerProfile> rows = jsonArraySubscriptionRows(elements, servers);
  if (rows.empty()) return rows;
  if (gate && !gate->claim()) return fail(std::string(kAbandonedDownloadText));
  std::vector<std::string> docs;
  docs.reserve(elements.size());
  for (const Json& element : elements) docs.push_back(element.dump(-1, ' ', false, Json::error_handler_t::replace));
  servers = std::move(rows);
  rawConfigs = std::move(docs);
  subInfo.HasKey = true;
  subInfo.StatusText = "Подписка активна";
  purgeCheburnetAndWhitelistLocked();  // also saves the cache
  notifySubscriptionUpdated();
  return servers;
}

Result<std::vector<ServerProfile>> XrayManager::FetchServers() {
  std::string key;
  {
    std::lock_guard lock(mu);
    key = settings.SubURL;
  }
  return FetchServersWithURL(key);
}

Result<std::vector<ServerProfile>> XrayManager::FetchServersWithURL(const std::string& key, CommitGate* gate) {
  if (trimView(key).empty()) return fail("ссылка на подписку пуста");
  // Each subscription download also brings the service's smart rules up to date (in the
  // background; a manager without its own tasks leaves that to its caller).
  if (ownsBackgroundTasks) SyncRemoteSmartRulesAsync();

  const std::string url = NormalizeSubURL(key);
  if (url.starts_with("vless://")) return parseBase64Vless(url, gate);
  // Only an HTTPS address on a public host is ever requested.
  if (!isSafeSubscriptionURL(url)) {
    return fail("ссылка на подписку не распознана или ведёт на недопустимый адрес: нужен ключ или https-адрес подписки");
  }

  SubscriptionDownload download = downloadSubscription(url);
  // The other path is asked only when this one gave no answer or another status; a body that
  // failed to arrive after a 200 answer is the server's word, and its error stands.
  if (!download.ok() && !download.bodyReadFailed) {
    const std::string alternative = alternativeSubscriptionUrl(url);
    if (alternative != url) {
      SubscriptionDownload second = downloadSubscription(alternative);
      if (second.ok()) download = std::move(second);
    }
  }
  if (download.userinfo && !parseSubHeader(*download.userinfo, gate)) {
    return fail(ErrorKind::Cancelled, std::string(kAbandonedDownloadText));
  }
  if (download.bodyReadFailed) {
    return fail(download.answer.error().kind, "ошибка чтения ответа: " + download.answer.error().message);
  }
  const Result<HttpResponse>& answer = download.answer;
  if (!answer) return fail(answer.error().kind, "ошибка запроса подписки: " + answer.error().message);
  if (answer->status != 200) {
    return fail(subscriptionStatusKind(answer->status), strf("сервер подписок вернул код %ld", answer->status));
  }

  // The HTTP layer refuses bodies over the subscription's 10 MiB limit, so the body is whole here.
  const std::string& body = answer->body;
  auto doc = parseJson(body);
  if (!doc && isJsonDepthRefusal(doc.error())) {
    return fail(ErrorKind::InvalidAnswer, "ответ сервера подписок отклонён: " + doc.error().message);
  }
  if (doc && doc->is_array() && !doc->empty()) return commitJsonArraySubscription(*doc, gate);
  return parseBase64Vless(body, gate);
}

bool XrayManager::parseSubHeader(std::string_view value, CommitGate* gate) {
  std::lock_guard lock(mu);
  if (gate && !gate->claim()) return false;
  applySubscriptionUserinfo(subInfo, value, std::chrono::system_clock::now());
  return true;
}

SubInfo XrayManager::GetSubInfo() {
  // The core's counters come over loopback HTTP: read without holding mu.
  refreshSessionTraffic();

  std::lock_guard lock(mu);
  SubInfo info = subInfo;
  if (!settings.SubURL.empty()) info.HasKey = true;
  rollMonthlyTotalsLocked(trafficSources.now());
  if (info.Upload == 0 && info.Download == 0 && info.HasKey) {
    info.UploadStr = info.DownloadStr = info.TotalStr = "0 Б";
  } else {
    info.UploadStr = formatBytesPretty(info.Upload);
    info.DownloadStr = formatBytesPretty(info.Download);
    info.TotalStr = formatBytesPretty(saturatingSum(info.Upload, info.Download));
  }
  // The header repeating this device's monthly figures means the service already counts them.
  const bool downRepeated = info.Download > 0 && static_cast<std::uint64_t>(info.Download) == settings.MonthlyBytesDown;
  const bool upRepeated = info.Upload > 0 && static_cast<std::uint64_t>(info.Upload) == settings.MonthlyBytesUp;
  if (downRepeated || upRepeated) {
    settings.MonthlyBytesDown = 0;
    settings.MonthlyBytesUp = 0;
    saveSettings();
  }
  const std::uint64_t down = trafficDown.load() + settings.MonthlyBytesDown;
  const std::uint64_t up = trafficUp.load() + settings.MonthlyBytesUp;
  info.MonthlyDownStr = formatBytesPretty(asCounter(down));
  info.MonthlyUpStr = formatBytesPretty(asCounter(up));
  info.MonthlyTotalStr = formatBytesPretty(saturatingSum(asCounter(down), asCounter(up)));
  return info;
}

}  // namespace tavrix
