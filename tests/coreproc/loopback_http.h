#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the core-process tests: it answers every request with
// what its handler returns, one connection at a time, on its own thread.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::testing {

struct CannedResponse {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is sent
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedResponse(const std::string& requestLine)>;

  // Listens on 127.0.0.1:port (0: any free port). Throws when it cannot listen.
  LoopbackHttpServer(int port, Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // Request lines ("GET /path HTTP/1.1") received so far.
  std::vector<std::string> requestLines();

 private:
  void serve();
  void answer(int connection);
  bool waitStop(std::chrono::milliseconds delay);

  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // mu_
  std::thread thread_;
};

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool acceptsConnections(int port);
// Polls acceptsConnections until it holds or the timeout passes.
bool waitUntilListening(int port, std::chrono::milliseconds timeout);
// A loopback port nobody listens on right now.
int freeLoopbackPort();

}  // namespace tavrix::testing
