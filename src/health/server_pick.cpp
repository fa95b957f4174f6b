// Choosing the server to connect to when the user asked for "the best one".
#include <string>

#include "manager/xray_manager.h"
#include "model/server_names.h"

namespace tavrix {

int XrayManager::findBestServerIndexLocked() const {
  int best = 0;
  int bestPing = 999999;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const ServerProfile& s = servers[i];
    if (isWhitelistServerName(s.Name)) continue;
    if (!s.Available || s.PingMs <= 0) continue;
    if (s.PingMs < bestPing) {
      bestPing = s.PingMs;
      best = static_cast<int>(i);
    }
  }
  return static_cast<std::size_t>(best) < rawConfigs.size() ? best : 0;
}

}  // namespace tavrix
