#pragma once
// The local IPv6 DNS responder: while TUN routing is active the TUN adapter's IPv6 DNS server is
// [::1]:53, and this UDP server answers there. A queries go on to the tunnel's DNS and its answer
// comes back unchanged; every other query gets an immediate "no error, no records" answer, so
// applications never learn IPv6 addresses. One responder per process, guarded by dnsResponderMu.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/socket.h"
#include "profile/build_profile.h"

namespace tavrix {

// Guards the responder's socket reference (and nothing else).
extern std::mutex dnsResponderMu;

// The build profile's address ([::1]:53 in the product) as a datagram endpoint.
platform::DatagramEndpoint profileEndpoint(const HostPort& address);

struct DnsResponderOptions {
  platform::DatagramEndpoint listen = profileEndpoint(buildProfile().tunDnsResponderListen);
  // The tunnel's DNS server, where A queries go (the TUN gateway, port 53, in the product).
  platform::DatagramEndpoint upstream = profileEndpoint(buildProfile().tunDnsUpstream);
  std::chrono::milliseconds upstreamConnectLimit{1500};
  // The whole exchange with the tunnel's DNS (send and reply) must end within this.
  std::chrono::milliseconds upstreamDeadline{2000};
  // Queries handled at once; a query that arrives while this many are in flight is dropped.
  std::size_t maxHandlersInFlight = 64;
  // How long the receive loop waits for a datagram before it looks whether it was stopped.
  std::chrono::milliseconds stopCheckInterval{200};
};

// Starts listening and answering, unless a responder is already listening. When the address
// cannot be bound (the port is taken) nothing starts and nothing is reported.
void StartLocalIPv6DNSResponder();
void StartLocalIPv6DNSResponder(const DnsResponderOptions& options);
// Stops the responder when one is listening: its receive loop ends and its socket is closed.
// Handlers still waiting for the tunnel's DNS end on their own and send nothing.
void StopLocalIPv6DNSResponder();

// What a listening responder is doing; nullopt when none is listening.
struct DnsResponderStatus {
  platform::DatagramEndpoint local;  // the bound address and port
  std::size_t handlersInFlight = 0;
  std::uint64_t datagramsDropped = 0;  // dropped because every handler slot was taken
};
std::optional<DnsResponderStatus> localIPv6DNSResponderStatus();

}  // namespace tavrix
