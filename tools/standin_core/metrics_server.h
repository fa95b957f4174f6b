#pragma once
// The core's metrics listener: a minimal HTTP/1.1 server that answers GET /debug/vars with the
// metrics document, one connection at a time, on its own thread.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/result.h"

namespace tavrix::standin {

class MetricsServer {
 public:
  // Produces the document's text, or an error (answered with status 503).
  using DocumentSource = std::function<Result<std::string>()>;

  // Binds "HOST:PORT" (an IPv4 host) now, so a taken port fails the start at once.
  static Result<std::unique_ptr<MetricsServer>> bind(const std::string& listen);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  void start(DocumentSource source);
  // Ends the serving thread and closes the listener.
  void stop();

 private:
  MetricsServer(int listenFd, int stopFd) : listenFd_(listenFd), stopFd_(stopFd) {}
  void serve();
  void answer(int connection);

  int listenFd_ = -1;
  int stopFd_ = -1;
  DocumentSource source_;
  std::thread thread_;
};

}  // namespace tavrix::standin
