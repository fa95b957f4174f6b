// The simulated clipboard: one text in the host's state file (state["clipboard"]), so that tests
// and other processes of the same host see it.
#include "platform/clipboard.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::platform::clipboard_os {

namespace {

bool busy() { return sim::detail::hostFlag("clipboardBusy", false); }

}  // namespace

std::optional<std::string> readText() {
  if (busy()) return std::nullopt;
  return sim::clipboardContent();
}

bool writeText(std::string_view text) {
  if (busy()) return false;
  sim::setClipboardContent(std::string(text));
  return true;
}

}  // namespace tavrix::platform::clipboard_os
