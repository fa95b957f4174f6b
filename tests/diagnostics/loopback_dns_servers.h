#pragma once
// Test support: UDP DNS servers on loopback addresses that answer every A query with one fixed
// address, at once, after a pause, or never. All servers of a set listen on one port, so that the
// client's resolver port (one setting) reaches each of them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::testing {

enum class DnsServerBehaviour { Fast, Slow, Silent };

class LoopbackDnsServer {
 public:
  // Binds ip:port (0: any free port) for UDP.
  LoopbackDnsServer(const std::string& ip, int port, DnsServerBehaviour behaviour,
                    std::chrono::milliseconds slowPause = std::chrono::milliseconds(250))
      : behaviour_(behaviour), slowPause_(slowPause) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind a DNS server at " + ip + ":" + std::to_string(port));
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  LoopbackDnsServer(const LoopbackDnsServer&) = delete;
  LoopbackDnsServer& operator=(const LoopbackDnsServer&) = delete;
  ~LoopbackDnsServer() {
    stopped_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int queries() const { return queries_.load(); }

  // The address every answer carries.
  static constexpr const char* kAnsweredAddress = "127.0.77.7";

 private:
  void serve() {
    while (!stopped_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[1500];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 12) continue;
      ++queries_;
      if (behaviour_ == DnsServerBehaviour::Silent) continue;
      if (behaviour_ == DnsServerBehaviour::Slow) std::this_thread::sleep_for(slowPause_);
      const std::string answer = answerTo(std::string(buffer, static_cast<std::size_t>(n)));
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }
  // The query's header and question with QR and RA set, one answer record pointing at the
  // question's name: A, class IN, TTL 60, kAnsweredAddress.
  static std::string answerTo(const std::string& query) {
    std::size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<unsigned char>(query[end]);
    end += 5;  // the zero byte, QTYPE and QCLASS
    std::string out = query.substr(0, std::min(end, query.size()));
    out[2] = static_cast<char>(out[2] | 0x80);
    out[3] = static_cast<char>(0x80);
    out[6] = 0;
    out[7] = 1;
    out[8] = out[9] = out[10] = out[11] = 0;
    const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    out.append(reinterpret_cast<const char*>(record), sizeof record);
    in_addr address{};
    ::inet_pton(AF_INET, kAnsweredAddress, &address);
    out.append(reinterpret_cast<const char*>(&address), 4);
    return out;
  }

  DnsServerBehaviour behaviour_;
  std::chrono::milliseconds slowPause_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A free UDP port on loopback, shared by the servers of one test.
inline int freeDnsTestPort() {
  LoopbackDnsServer probe("127.0.0.1", 0, DnsServerBehaviour::Silent);
  return probe.port();
}

}  // namespace tavrix::testing
