#include "standin_core/stats_client.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/text.h"

namespace tavrix::standin {

namespace {

constexpr const char* kQueryStatsPath = "/v2ray.core.app.stats.command.StatsService/QueryStats";
// One uncompressed gRPC message holding an empty QueryStatsRequest: every counter, no reset.
constexpr char kAllCountersRequest[5] = {0, 0, 0, 0, 0};

struct Exchange {
  std::string body;
  std::string grpcStatus;   // from the trailers (or headers, for an immediate error)
  std::string grpcMessage;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// Header and trailer lines arrive here alike.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = toLowerAscii(trimView(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "grpc-status") exchange->grpcStatus = value;
    if (name == "grpc-message") exchange->grpcMessage = value;
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<std::vector<StatCounter>> queryV2rayStats(int apiPort, std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("statistics query: curl_easy_init failed");
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/grpc"));
  headers.reset(curl_slist_append(headers.release(), "TE: trailers"));
  Exchange exchange;
  const std::string url = strf("http://127.0.0.1:%d%s", apiPort, kQueryStatsPath);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, kAllCountersRequest);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kAllCountersRequest));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return fail(strf("statistics query to 127.0.0.1:%d: %s", apiPort, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail(strf("statistics query: HTTP status %ld", status));
  if (exchange.grpcStatus != "0") {
    return fail(strf("statistics query: gRPC status %s %s", exchange.grpcStatus.c_str(), exchange.grpcMessage.c_str()));
  }
  return decodeQueryStatsResponse(exchange.body);
}

}  // namespace tavrix::standin
