#include "diagnostics/dns_lookup.h"

#include <atomic>

#include "common/text.h"
#include "platform/socket.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxAnswerBytes = 1500;

void appendU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

std::uint16_t readU16(std::string_view packet, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(packet[at]) << 8) |
                                    static_cast<unsigned char>(packet[at + 1]));
}

// The offset just past a name starting at `at` (labels, or labels ending in a compression
// pointer); nullopt when it runs past the packet.
std::optional<std::size_t> skipName(std::string_view packet, std::size_t at) {
  while (at < packet.size()) {
    const auto length = static_cast<unsigned char>(packet[at]);
    if (length == 0) return at + 1;
    if ((length & 0xC0) == 0xC0) return at + 2 <= packet.size() ? std::optional<std::size_t>(at + 2) : std::nullopt;
    at += 1 + length;
  }
  return std::nullopt;
}

class SocketGuard {
 public:
  explicit SocketGuard(platform::SocketHandle socket) : socket_(socket) {}
  ~SocketGuard() { platform::closeSocket(socket_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  platform::SocketHandle socket_;
};

std::uint16_t nextQueryId() {
  static std::atomic<std::uint32_t> counter{0x5a17};
  return static_cast<std::uint16_t>(counter.fetch_add(0x9e37) & 0xFFFF);
}

}  // namespace

std::string buildDnsAddressQuery(std::uint16_t id, std::string_view name) {
  std::string out;
  appendU16(out, id);
  out.push_back('\x01');  // RD
  out.push_back('\x00');
  for (std::uint16_t count : {1, 0, 0, 0}) appendU16(out, count);
  for (const std::string& label : split(name, '.')) {
    if (label.empty()) continue;
    out.push_back(static_cast<char>(label.size() & 0x3F));
    out += label.substr(0, 63);
  }
  out.push_back('\0');
  appendU16(out, kTypeA);
  appendU16(out, kClassIn);
  return out;
}

std::optional<std::string> readDnsAddressAnswer(std::string_view packet, std::uint16_t id) {
  if (packet.size() < kHeaderSize || readU16(packet, 0) != id) return std::nullopt;
  const auto flags = static_cast<unsigned char>(packet[2]);
  if ((flags & 0x80) == 0) return std::nullopt;  // a query, not a response
  if ((static_cast<unsigned char>(packet[3]) & 0x0F) != 0) return std::string();  // an error code
  const std::uint16_t questions = readU16(packet, 4);
  const std::uint16_t answers = readU16(packet, 6);
  std::size_t at = kHeaderSize;
  for (std::uint16_t i = 0; i < questions; ++i) {
    const std::optional<std::size_t> end = skipName(packet, at);
    if (!end || *end + 4 > packet.size()) return std::nullopt;
    at = *end + 4;
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    const std::optional<std::size_t> end = skipName(packet, at);
    if (!end || *end + 10 > packet.size()) return std::nullopt;
    const std::uint16_t type = readU16(packet, *end);
    const std::uint16_t length = readU16(packet, *end + 8);
    const std::size_t data = *end + 10;
    if (data + length > packet.size()) return std::nullopt;
    if (type == kTypeA && length == 4) {
      const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(packet[data + k])); };
      return strf("%u.%u.%u.%u", byte(0), byte(1), byte(2), byte(3));
    }
    at = data + length;
  }
  return std::string();
}

Result<std::string> udpDialAddress(std::string_view ip, int port) {
  Result<std::optional<DialTarget>> target = profileDialTarget(ip, port);
  if (!target) return std::unexpected(target.error());
  return *target ? (*target)->ip : std::string(ip);
}

Result<DnsLookupAnswer> lookupAddressAt(std::string_view resolverIp, int port, std::string_view name,
                                        std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + limit;
  Result<std::string> address = udpDialAddress(resolverIp, port);
  if (!address) return std::unexpected(address.error());
  Result<platform::SocketHandle> socket =
      platform::openConnectedDatagramSocket(platform::DatagramEndpoint{*address, port}, limit);
  if (!socket) return std::unexpected(socket.error());
  SocketGuard guard(*socket);
  const std::uint16_t id = nextQueryId();
  if (Result<void> sent = platform::sendDatagram(*socket, buildDnsAddressQuery(id, name), nullptr); !sent) {
    return std::unexpected(sent.error());
  }
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    Result<std::optional<platform::ReceivedDatagram>> received =
        platform::receiveDatagram(*socket, kMaxAnswerBytes, std::max(left, std::chrono::milliseconds(1)));
    if (!received) return std::unexpected(received.error());
    if (!*received) break;
    if (std::optional<std::string> answer = readDnsAddressAnswer((*received)->data, id)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      return DnsLookupAnswer{std::move(*answer), elapsed};
    }
  }
  return fail(strf("no answer from %s:%d within %lld ms", address->c_str(), port, static_cast<long long>(limit.count())));
}

}  // namespace tavrix
