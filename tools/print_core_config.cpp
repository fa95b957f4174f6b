// print_core_config SHARE_LINK: the proxy core document the client builds for that server with the
// default settings (proxy mode, no TUN, no smart rules), on standard output. The Windows core's
// tests hand it to the Windows stand-in core as the client would.
#include <iostream>

#include "coreconfig/core_config.h"
#include "subscription/share_links.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: print_core_config SHARE_LINK\n";
    return 2;
  }
  const auto server = tavrix::parseShareLink(argv[1], 0);
  if (!server) {
    std::cerr << "print_core_config: not a usable share link\n";
    return 1;
  }
  tavrix::CoreConfigInput input;
  input.rawConfig = server->rawConfig;
  input.servers = {server->profile};
  std::cout << tavrix::buildCoreConfigDocument(input).bytes << '\n';
  return 0;
}
