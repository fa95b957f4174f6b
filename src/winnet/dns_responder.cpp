// The local IPv6 DNS responder: one listening UDP socket, a receive loop on its own thread and a
// bounded number of handler tasks, one per query.
#include "winnet/dns_responder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/task.h"
#include "winnet/dns_message.h"

namespace tavrix {

std::mutex dnsResponderMu;

platform::DatagramEndpoint profileEndpoint(const HostPort& address) {
  return platform::DatagramEndpoint{std::string(address.host), address.port};
}

namespace {

using platform::DatagramEndpoint;
using platform::SocketHandle;

constexpr std::size_t kDatagramBufferSize = 4096;

// The listening socket the loop reads and the handlers answer on. Once closed it sends nothing,
// so a late handler never writes to a descriptor the system has given to someone else.
class ListeningSocket {
 public:
  explicit ListeningSocket(SocketHandle handle) : handle_(handle) {}
  ~ListeningSocket() { close(); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  SocketHandle handle() const { return handle_; }

  void reply(const DatagramEndpoint& to, std::string_view data) {
    std::lock_guard lock(mu_);
    if (!closed_) (void)platform::sendDatagram(handle_, data, &to);
  }

  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    platform::closeSocket(handle_);
  }

 private:
  std::mutex mu_;
  const SocketHandle handle_;
  bool closed_ = false;
};

// One running responder. The loop thread and the handler tasks share it; the handlers hold it
// until they end, the loop until it is joined.
struct Responder {
  DnsResponderOptions options;
  DatagramEndpoint local;
  ListeningSocket socket;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::uint64_t> dropped{0};
  std::thread loop;

  Responder(const DnsResponderOptions& o, DatagramEndpoint bound, SocketHandle handle)
      : options(o), local(std::move(bound)), socket(handle) {}
  // A stopped responder's loop was joined; one still referenced at process exit is left to end
  // with the process.
  ~Responder() {
    if (loop.joinable()) loop.detach();
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
};

std::shared_ptr<Responder> current;  // dnsResponderMu

// Closes the upstream socket however the exchange ends.
struct UpstreamSocket {
  SocketHandle handle;
  ~UpstreamSocket() { platform::closeSocket(handle); }
};

// The tunnel DNS's reply to `query`, or nullopt when any step failed, the deadline passed or the
// reply is shorter than a DNS header.
std::optional<std::string> askUpstream(const DnsResponderOptions& options, std::string_view query) {
  using Clock = std::chrono::steady_clock;
  const auto opened = platform::openConnectedDatagramSocket(options.upstream, options.upstreamConnectLimit);
  if (!opened) return std::nullopt;
  const UpstreamSocket upstream{*opened};
  const Clock::time_point deadline = Clock::now() + options.upstreamDeadline;
  if (!platform::sendDatagram(upstream.handle, query, nullptr)) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto reply = platform::receiveDatagram(upstream.handle, kDatagramBufferSize,
                                               std::max(left, std::chrono::milliseconds(0)));
  if (!reply || !*reply || (*reply)->data.size() < kDnsHeaderSize) return std::nullopt;
  return std::move((*reply)->data);
}

// Answers one query: A goes to the tunnel's DNS (no reply when that fails, so the system resolver
// retries); everything else gets the local empty answer at once.
void handleLocalIPv6DNSPacket(Responder& responder, const DatagramEndpoint& sender, std::string_view packet) {
  if (parseFirstDNSQuestion(packet).type == kDnsTypeA) {
    if (auto reply = askUpstream(responder.options, packet)) responder.socket.reply(sender, *reply);
    return;
  }
  if (auto answer = buildEmptyDnsAnswer(packet)) responder.socket.reply(sender, *answer);
}

// Frees the handler's slot however the handler ends.
struct HandlerSlot {
  std::shared_ptr<Responder> responder;
  ~HandlerSlot() { responder->inFlight.fetch_sub(1); }
};

// Starts a handler for the datagram when a slot is free; drops it otherwise. Only the loop takes
// slots, so checking and taking cannot race with another taker.
void dispatch(const std::shared_ptr<Responder>& responder, platform::ReceivedDatagram datagram) {
  if (responder->inFlight.load() >= responder->options.maxHandlersInFlight) {
    responder->dropped.fetch_add(1);
    return;
  }
  responder->inFlight.fetch_add(1);
  auto slot = std::make_shared<HandlerSlot>(responder);
  try {
    goTask("handleLocalIPv6DNSPacket", [slot, datagram = std::move(datagram)] {
      handleLocalIPv6DNSPacket(*slot->responder, datagram.sender, datagram.data);
    });
  } catch (const std::system_error&) {
    // No thread could be started: the query is dropped like one beyond the bound.
    responder->dropped.fetch_add(1);
  }
}

void receiveLoop(const std::shared_ptr<Responder>& responder) {
  while (!responder->stopping.load()) {
    auto received = platform::receiveDatagram(responder->socket.handle(), kDatagramBufferSize,
                                              responder->options.stopCheckInterval);
    if (!received) return;  // the socket failed: the loop ends
    if (!*received || (*received)->data.size() < kDnsHeaderSize) continue;
    dispatch(responder, std::move(**received));
  }
}

void stopLocked() {
  if (!current) return;
  const std::shared_ptr<Responder> responder = std::exchange(current, nullptr);
  responder->stopping.store(true);
  if (responder->loop.joinable()) responder->loop.join();
  responder->socket.close();
}

}  // namespace

void StartLocalIPv6DNSResponder() { StartLocalIPv6DNSResponder(DnsResponderOptions{}); }

void StartLocalIPv6DNSResponder(const DnsResponderOptions& options) {
  std::lock_guard lock(dnsResponderMu);
  if (current) return;
  const auto handle = platform::openBoundDatagramSocket(options.listen);
  if (!handle) return;
  const auto bound = platform::datagramLocalEndpoint(*handle);
  auto responder = std::make_shared<Responder>(options, bound.value_or(options.listen), *handle);
  try {
    responder->loop = std::thread([responder] {
      (void)runGuarded("LocalIPv6DNSResponder", [&] { receiveLoop(responder); });
    });
  } catch (const std::system_error&) {
    return;  // no loop: the responder stays stopped and its socket is closed with it
  }
  current = std::move(responder);
}

void StopLocalIPv6DNSResponder() {
  std::lock_guard lock(dnsResponderMu);
  stopLocked();
}

std::optional<DnsResponderStatus> localIPv6DNSResponderStatus() {
  std::lock_guard lock(dnsResponderMu);
  if (!current) return std::nullopt;
  return DnsResponderStatus{current->local, current->inFlight.load(), current->dropped.load()};
}

}  // namespace tavrix
