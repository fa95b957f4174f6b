#pragma once
// The direct probe of the user's server while the tunnel is up: one connection that leaves through
// the physical interface, around the tunnel's routes, to learn whether the server can be reached
// again without it.
#include <chrono>
#include <string_view>

#include "common/cancel.h"
#include "common/result.h"

namespace tavrix {

// The probe's limits; tests shorten them.
struct DirectBypassProbeLimits {
  std::chrono::milliseconds overall{3500};  // the whole probe, from the call
  std::chrono::milliseconds connect{3000};  // the TCP connect
  std::chrono::milliseconds io{2500};       // reads and writes once connected: the TLS handshake
};

// Connects over IPv4 to `address` ("host:port"), with the socket tied to the physical interface
// `physicalInterfaceIndex` before it connects (and bound to that interface's IPv4 address when it
// is the physical route interface discovery knows), and closes again. With a non-empty `sni` the
// TLS handshake for that name must complete as well; the certificate is not checked, since a
// camouflaged server does not own the name it presents. No data is sent.
// Errors: "invalid physical interface index: N" (nothing dialled), "bypass dial failed: ...",
// "TSPU DPI blocked TLS handshake to ADDRESS (SNI: NAME): ...".
Result<void> ProbeDirectServerBypassTUN(const CancelToken& cancel, std::string_view address, std::string_view sni,
                                        int physicalInterfaceIndex, const DirectBypassProbeLimits& limits = {});

}  // namespace tavrix
