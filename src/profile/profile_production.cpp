// The production profile: the real service and the real outside names.
#include "profile/build_profile.h"

namespace tavrix {

const BuildProfile& buildProfile() {
  static const BuildProfile profile{
      .name = "production",
      .serviceHost = "app.tavrixvpn.com",
      .serviceDomain = "tavrixvpn.com",
      .altServiceHost = "tavrixvpn.net",
      .serviceFallbackIP = "203.0.113.10",
      .domesticGovServicesDomain = "gosuslugi.ru",
      .domesticFilmServiceDomain = "kinopoisk.ru",
      .aiChatDomainA = "chatgpt.com",
      .aiChatDomainB = "claude.ai",
  };
  return profile;
}

}  // namespace tavrix
