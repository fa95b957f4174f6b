// The console tool "netsh" of the simulated host: the contexts the client uses, each acting on the
// host's model. A command netsh does not know prints "The following command was not found: ..."
// and exits with status 1, as netsh does.
#include "common/text.h"
#include "platform/sim/sim_firewall.h"
#include "platform/sim/sim_network_model.h"

namespace tavrix::sim::detail {

namespace {

ToolRun commandNotFound(const std::vector<std::string>& args) {
  return ToolRun{strf("The following command was not found: %s.\n", join(args, " ").c_str()), 1};
}

bool wordIs(const std::vector<std::string>& args, std::size_t index, std::string_view word) {
  return index < args.size() && iequalsAscii(args[index], word);
}

}  // namespace

ToolRun runNetshTool(const std::vector<std::string>& args) {
  if (wordIs(args, 0, "advfirewall") && wordIs(args, 1, "firewall")) {
    return runFirewallCommand(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (wordIs(args, 0, "interface")) {
    return runInterfaceCommand(std::vector<std::string>(args.begin() + 1, args.end()), args);
  }
  return commandNotFound(args);
}

}  // namespace tavrix::sim::detail
