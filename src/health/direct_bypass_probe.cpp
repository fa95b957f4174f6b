// The direct probe around the tunnel: a TCP connect (and a TLS handshake) over the HTTP layer's
// connection probes, bound to the physical interface.
#include "health/direct_bypass_probe.h"

#include <optional>
#include <string>

#include "common/text.h"
#include "net/http_client.h"
#include "platform/socket.h"
#include "winnet/physical_route.h"

namespace tavrix {

namespace {

struct ServerAddress {
  std::string host;  // without brackets
  int port = 0;
};

// Decimal digits of a port 1-65535, else nullopt.
std::optional<int> parseServerPort(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "host:port" or "[IPv6]:port".
Result<ServerAddress> splitServerAddress(std::string_view address) {
  const auto refused = [&](const char* what) {
    return fail(strf("%s in address \"%.*s\"", what, static_cast<int>(address.size()), address.data()));
  };
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return refused("missing ']'");
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return refused("missing port");
    host = address.substr(0, colon);
    rest = address.substr(colon);
    if (host.find(':') != std::string_view::npos) return refused("too many colons");
  }
  if (!rest.starts_with(':')) return refused("missing port");
  if (host.empty()) return refused("missing host");
  const std::optional<int> port = parseServerPort(rest.substr(1));
  if (!port) return refused("invalid port");
  return ServerAddress{std::string(host), *port};
}

// The IPv4 address to bind to: the physical interface's own when `interfaceIndex` is the physical
// route interface discovery knows, else none (the index alone then steers the connection).
std::string sourceAddressFor(int interfaceIndex) {
  PhysicalBinding physical = physicalInterfaceBinding();
  return physical.interfaceIndex == interfaceIndex ? std::move(physical.localIPv4) : std::string();
}

}  // namespace

Result<void> ProbeDirectServerBypassTUN(const CancelToken& cancel, std::string_view address, std::string_view sni,
                                        int physicalInterfaceIndex, const DirectBypassProbeLimits& limits) {
  if (physicalInterfaceIndex < 1) return fail(strf("invalid physical interface index: %d", physicalInterfaceIndex));
  const CancelToken probeCancel = cancel.withTimeout(limits.overall);
  Result<ServerAddress> server = splitServerAddress(address);
  if (!server) return fail("bypass dial failed: " + server.error().message);

  const std::string localIPv4 = sourceAddressFor(physicalInterfaceIndex);
  ConnectProbe probe{.host = server->host,
                     .port = server->port,
                     .connect = limits.connect,
                     .handshake = limits.io,
                     .total = limits.overall,
                     .ipv4Only = true,
                     .prepareSocket =
                         [&](platform::SocketHandle socket, int family) {
                           return platform::bindSocketToInterface(socket, family, physicalInterfaceIndex, localIPv4);
                         },
                     .cancel = probeCancel};
  const ConnectProbeResult reached = sni.empty() ? tcpConnectProbe(probe) : tlsHandshakeProbe(probe, sni);
  if (reached) return ok();
  if (!reached.error().connected) return fail("bypass dial failed: " + reached.error().message);
  return fail(strf("TSPU DPI blocked TLS handshake to %.*s (SNI: %.*s): %s", static_cast<int>(address.size()),
                   address.data(), static_cast<int>(sni.size()), sni.data(), reached.error().message.c_str()));
}

}  // namespace tavrix
