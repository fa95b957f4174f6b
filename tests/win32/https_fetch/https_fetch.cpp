// tavrix_https_fetch URL [CONNECT_IP]: a GET through the client's HTTP client, which verifies the server as
// every service request does (connecting to CONNECT_IP instead of looking the name up). Prints the status and the body, or the error; exit code 0 for 200.
#include <cstdio>

#include "net/http_client.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: tavrix_https_fetch URL [CONNECT_IP]\n");
    return 64;
  }
  tavrix::HttpRequest request;
  request.url = argv[1];
  request.limits.maxBody = 64 * 1024;
  if (argc == 3) request.connectIp = argv[2];
  auto response = tavrix::httpRequest(request);
  if (!response) {
    std::printf("error: %s\n", response.error().message.c_str());
    return 1;
  }
  std::printf("status %d\n%s\n", response->status, response->body.c_str());
  return response->status == 200 ? 0 : 1;
}
