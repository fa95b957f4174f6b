#include "health/tunnel_probe.h"

#include <atomic>
#include <thread>
#include <utility>

#include "net/http_client.h"

namespace tavrix {

namespace {

bool isConnectivityAnswer(long status) { return status == 204 || status == 200; }

// One check; the answer's status is all that counts.
bool answersThroughTunnel(const std::string& url, const TunnelChecks& checks, const CancelToken& round) {
  HttpRequest request;
  request.url = url;
  request.proxy = checks.proxy;
  request.headers = {{"Connection", "close"}};
  request.limits.dial = checks.limit;
  request.limits.total = checks.limit;
  request.limits.maxRedirects = 0;
  request.cancel = round;
  return isConnectivityAnswer(httpAnswerStatus(std::move(request)));
}

}  // namespace

bool probeTunnel(const TunnelChecks& checks, const CancelToken& cancel) {
  const CancelToken round = cancel.withTimeout(checks.limit);
  std::atomic<bool> answered{false};
  std::vector<std::thread> senders;
  senders.reserve(checks.urls.size());
  for (const std::string& url : checks.urls) {
    senders.emplace_back([&, url] {
      if (!answersThroughTunnel(url, checks, round)) return;
      answered.store(true);
      round.cancel();  // one answer is enough: the other checks stop
    });
  }
  for (std::thread& sender : senders) sender.join();
  return answered.load();
}

}  // namespace tavrix
