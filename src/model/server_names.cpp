#include "model/server_names.h"

#include "common/text.h"
#include "profile/build_profile.h"

namespace tavrix {

bool isWhitelistSni(std::string_view sni) {
  const BuildProfile& p = buildProfile();
  const std::string name = toLowerAscii(trimView(sni));
  for (std::string_view marker : {p.vkMainDomain, p.yandexShortDomain, std::string_view("gosuslugi")}) {
    if (!marker.empty() && name.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavrix
