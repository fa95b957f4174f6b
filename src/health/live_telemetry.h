#pragma once
// The live link figures of a running connection (jitter, packet loss, link quality), estimated
// from pairs of TCP connection times to the server in use, outside the tunnel.
#include <optional>

namespace tavrix {

struct LiveLinkFigures {
  int jitterMs = 0;       // 1 to 50 once sampled
  double packetLoss = 0;  // percent
  int linkQuality = 0;    // 10 to 100; below 1: no figure yet
  bool operator==(const LiveLinkFigures&) const = default;
};

// The figures after one sample of two connections, each its connect time in whole milliseconds
// or nullopt when it failed: failures raise loss and jitter; two successes smooth the jitter
// towards their difference and let the loss decay. The quality follows from loss and jitter.
LiveLinkFigures updateLiveLinkFigures(const LiveLinkFigures& previous, std::optional<int> first,
                                      std::optional<int> second);

// 100 less 6 per percent of loss and 0.4 per ms of jitter above 5, rounded, within 10 to 100.
int liveLinkQuality(double packetLoss, int jitterMs);

}  // namespace tavrix
