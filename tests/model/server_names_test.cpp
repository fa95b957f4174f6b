// Judgements over server names: whitelist camouflage names, excluded kinds, and the node of an
// element of a JSON-array subscription.
#include "model/server_names.h"

#include <gtest/gtest.h>

#include <string>

#include "profile/build_profile.h"

namespace tavrix {
namespace {

TEST(ServerClassesTest, WhitelistSniRecognisesDomesticCamouflageNames) {
  const BuildProfile& p = buildProfile();
  struct Case {
    std::string sni;
    bool whitelisted;
  } cases[] = {
      {std::string(p.vkMainDomain), true},
      {"  API." + std::string(p.vkMainDomain) + "  ", true},
      {"music." + std::string(p.yandexShortDomain), true},
      {"www.GOSUSLUGI.ru", true},
      {std::string(p.cloudflareMainHost), false},
      {"", false},
      {"gosuslug.ru", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWhitelistSni(c.sni), c.whitelisted) << c.sni;
}

TEST(ShareLinkTest, WhitelistNameWithTunnelWordIsStillExcluded) {
  // "белый список dnstt": the whitelist rule yields to the tunnel rule, which excludes it anyway.
  const std::string name = "\xD0\xB1\xD0\xB5\xD0\xBB\xD1\x8B\xD0\xB9 \xD1\x81\xD0\xBF\xD0\xB8\xD1\x81\xD0\xBE\xD0\xBA dnstt";
  EXPECT_FALSE(isCsqttServerName(name));
  EXPECT_TRUE(isCheburnetServerName(name));
  EXPECT_TRUE(isCsqttServerName("\xD0\x91\xD0\x95\xD0\x9B\xD0\xAB\xD0\x99 \xD0\xA1\xD0\x9F\xD0\x98\xD0\xA1\xD0\x9E\xD0\x9A"));
}

TEST(SubscriptionBodyTest, JsonArrayClassification) {
  const std::string ky(serviceNode(NodeClass::Kyravel).address);
  const std::string dr(serviceNode(NodeClass::Dramon).address);
  struct Case {
    std::string name, address;
    NodeClass node;
  } cases[] = {
      {"NL#3 fast", "h.example", NodeClass::Kyravel},
      {"x", ky, NodeClass::Kyravel},
      {"x", "kyravel.example", NodeClass::Kyravel},
      {"DE#2", "h.example", NodeClass::Dramon},
      {"x", dr, NodeClass::Dramon},
      {"Amsterdam", "h.example", NodeClass::Velcor},  // only the three words count here
      {"x", "h.example", NodeClass::Velcor},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nodeClassName(classifyJsonSubscriptionServer(c.name, c.address)), nodeClassName(c.node))
        << c.name << " " << c.address;
  }
}

}  // namespace
}  // namespace tavrix
