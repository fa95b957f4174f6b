// The device's own internet check: a physical link, a direct probe of each target in turn, and
// Windows' own view when every probe failed.
#include "health/reachability.h"

#include <utility>

#include "manager/xray_manager.h"
#include "net/http_client.h"
#include "winnet/physical_route.h"

namespace tavrix {

namespace {

bool isAccessStatus(long status) { return status >= 200 && status <= 399; }

}  // namespace

bool probeDirectHTTPAccess(const std::string& url, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Connection", "close"}};
  request.limits.dial = limit;
  request.limits.headers = limit;
  request.limits.total = limit;
  request.limits.maxRedirects = 0;
  request.prepareSocket = bindSocketToPhysicalInterface;
  return isAccessStatus(httpAnswerStatus(std::move(request)));
}

bool XrayManager::isDeviceInternetAlive() {
  if (!isDevicePhysicalLinkUp()) return false;
  for (const std::string& url : directProbeTargets.urls) {
    if (probeDirectHTTPAccess(url, directProbeTargets.limit)) return true;
  }
  return !IsWindowsNetworkOffline();
}

}  // namespace tavrix
