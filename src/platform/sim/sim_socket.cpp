// Sockets on the simulated host: plain POSIX descriptors. Binding a socket to an interface of the
// simulated network is judged against the model and recorded; the connection itself then runs
// over the Linux host's own network (the model's addresses do not exist there).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_network_host.h"
#include "platform/sim/sim_network_model.h"
#include "platform/socket.h"

namespace tavrix::sim {

std::vector<SocketBinding> socketBindings() {
  std::vector<SocketBinding> out;
  for (const Json& item : detail::recordItems("socketBindings")) {
    out.push_back(SocketBinding{item.value("family", 0), item.value("interfaceIndex", 0),
                                item.value("localAddress", std::string())});
  }
  return out;
}

}  // namespace tavrix::sim

namespace tavrix::platform {

namespace {

int descriptor(SocketHandle socket) { return static_cast<int>(socket); }

// WSAEADDRNOTAVAIL's text: bind() to an address none of the host's adapters has.
constexpr const char* kTextAddressNotAvailable = "The requested address is not valid in its context.";

bool hostHasAddress(std::string_view address) {
  sim::detail::NetworkModel model;
  sim::withState([&](Json& state) { model = sim::detail::networkOf(state); });
  return std::any_of(model.adapters.begin(), model.adapters.end(), [&](const sim::SimAdapter& adapter) {
    return std::any_of(adapter.addresses.begin(), adapter.addresses.end(), [&](const std::string& entry) {
      return std::string_view(entry).substr(0, entry.find('/')) == address;
    });
  });
}

}  // namespace

SocketHandle openSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

int closeSocket(SocketHandle socket) { return ::close(descriptor(socket)); }

bool isSocketConnected(SocketHandle socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(descriptor(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

bool bindSocketToInterface(SocketHandle /*socket*/, int family, int interfaceIndex, std::string_view localIPv4) {
  const bool bindsAddress = family == AF_INET && !localIPv4.empty();
  if (bindsAddress && !hostHasAddress(localIPv4)) {
    sim::detail::setLastErrorText(kTextAddressNotAvailable);
    return false;
  }
  sim::detail::appendRecord("socketBindings",
                            Json{{"family", family},
                                 {"interfaceIndex", interfaceIndex},
                                 {"localAddress", bindsAddress ? std::string(localIPv4) : std::string()}});
  return true;
}

}  // namespace tavrix::platform
