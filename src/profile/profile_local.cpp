// The local profile: every outside name points at loopback, served by the local service emulator.
#include "profile/build_profile.h"

namespace tavrix {

const BuildProfile& buildProfile() {
  static const BuildProfile profile{
      .name = "local",
      .serviceHost = "app.tavrix.test",
      .serviceDomain = "tavrix.test",
      .altServiceHost = "alt.tavrix.test",
      .serviceFallbackIP = "127.0.0.1",
      .domesticGovServicesDomain = "gov.domestic.test",
      .domesticFilmServiceDomain = "films.domestic.test",
      .aiChatDomainA = "chat.assistant-a.test",
      .aiChatDomainB = "chat.assistant-b.test",
  };
  return profile;
}

}  // namespace tavrix
