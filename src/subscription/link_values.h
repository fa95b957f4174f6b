#pragma once
// The values of a share link that go into the core's document as they stand. The core refuses
// the whole document over one it does not know, so a link carrying one is not offered at all.
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

struct LinkCoreValues {
  std::string_view encryption;  // the VLESS user's "encryption" ("" reads as "none")
  std::string_view flow;        // "flow"
  std::string_view shortId;     // Reality's "sid"
  std::string_view fingerprint; // "fp"
  std::string_view extra;       // XHTTP's "extra" (JSON text)
};

// Why the core would refuse these values (for the session log), or nullopt when it accepts them.
std::optional<std::string> refusedLinkValue(const LinkCoreValues& values);

}  // namespace tavrix
