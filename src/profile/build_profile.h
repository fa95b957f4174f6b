#pragma once
// Build-time data: every outside name and address the client knows. One definition per profile
// (profile_local.cpp points everything at loopback, profile_production.cpp at the real service).
#include <string_view>

namespace tavrix {

struct BuildProfile {
  std::string_view name;  // "local" or "production"

  // The service front.
  std::string_view serviceHost;
  std::string_view serviceDomain;
  std::string_view altServiceHost;
  std::string_view serviceFallbackIP;

  // Default rule lists of the settings.
  std::string_view domesticGovServicesDomain;
  std::string_view domesticFilmServiceDomain;
  std::string_view aiChatDomainA;
  std::string_view aiChatDomainB;
};

const BuildProfile& buildProfile();

}  // namespace tavrix
