#pragma once
// Test support: TCP on 127.0.0.1 only. A listening socket, a tiny HTTP/1.1 server that answers
// with what its handler returns and records what it was asked, a listener that never completes a
// connection, and checks of whether something listens on a port.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::testing {

// A listening TCP socket on 127.0.0.1, closed with the object.
class LoopbackListener {
 public:
  // Listens on 127.0.0.1:port (0: any free port) with room for `backlog` connections that are
  // not accepted yet. Throws std::runtime_error when it cannot listen.
  explicit LoopbackListener(int port = 0, int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The server's answer to one request: a reply made of status and body, or `raw` sent byte for
// byte (status line, headers and body as the test writes them).
struct CannedResponse {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is sent
  std::optional<std::string> raw;
};

// An answer that goes out exactly as written.
CannedResponse rawResponse(std::string bytes);

// A tiny HTTP/1.1 server on 127.0.0.1: it reads each request's head, records it and answers with
// what its handler returns, one connection at a time, on its own thread. A delayed answer is cut
// short when the server goes.
class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedResponse(const std::string& requestHead)>;

  // Listens on any free port.
  explicit LoopbackHttpServer(Handler handler);
  // Listens on 127.0.0.1:port (0: any free port). Throws when it cannot listen.
  LoopbackHttpServer(int port, Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return listener_.port(); }
  // The heads (request line and headers, as received) so far, oldest first.
  std::vector<std::string> requestHeads() const;
  // Their request lines ("GET /path HTTP/1.1").
  std::vector<std::string> requestLines() const;

 private:
  void serve();
  void answer(int connection);
  bool waitStop(std::chrono::milliseconds delay) const;

  LoopbackListener listener_;
  int stopFd_ = -1;
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;  // mu_
  std::thread thread_;
};

// A listener whose queue of finished handshakes is full: the kernel drops further connection
// attempts, so a client's connect neither succeeds nor fails until it gives up.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  int port() const { return listener_.port(); }

 private:
  LoopbackListener listener_;
  std::vector<int> fillers_;
};

// A connected TCP socket to 127.0.0.1:port (blocking), or -1 when nothing accepts there.
int connectLoopback(int port);
// Whether something accepts TCP connections on 127.0.0.1:port now.
bool acceptsConnections(int port);
// Polls acceptsConnections until it holds or the timeout passes.
bool waitUntilListening(int port, std::chrono::milliseconds timeout);
// A loopback port nobody listens on right now.
int freeLoopbackPort();

}  // namespace tavrix::testing
