// The checks of single routing-rule values against what the proxy core reads.
#include <gtest/gtest.h>

#include <string>

#include "coreconfig/rule_entries.h"
#include "support/core_rule_cases.h"

namespace tavrix {
namespace {

TEST(RuleEntriesTest, IpEntries) {
  for (const testing::CoreRuleValueCase& c : testing::kRoutingIpCases) {
    EXPECT_EQ(!routingIpEntryError(c.value).has_value(), c.valid) << '"' << c.value << '"';
  }
  struct Case {
    const char* entry;
    bool valid;
  } dataFileForms[] = {
      {"geoip:ru", true}, {"geoip:!cn", true}, {"ext:geoip_ru.dat:ru", true}, {"geoip:", false},
      {"ext:", false},    {"ext:file", false}, {"ext:file:", false},          {"ext::tag", false},
      {"ext:a:b:c", false},
  };
  for (const Case& c : dataFileForms) EXPECT_EQ(!routingIpEntryError(c.entry).has_value(), c.valid) << c.entry;
  EXPECT_EQ(routingIpEntryError("10.0.0.300/8"), "not an IP address");
  EXPECT_EQ(routingIpEntryError("10.0.0.0/33"), "prefix length out of range");
}

TEST(RuleEntriesTest, DomainEntries) {
  struct Case {
    const char* entry;
    bool valid;
  } cases[] = {
      {"domain:example.test", true},  {"full:a.example.test", true}, {"keyword:video", true},
      {"geosite:category-ru", true},  {"plain-text", true},          {"regexp:^cdn[0-9]+\\.test$", true},
      {"regexp:(a", false},           {"regexp:(?=x)", false},       {"regexp:", false},
      {"domain:", false},             {"full:", false},              {"keyword:", false},
      {"geosite:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!routingDomainEntryError(c.entry).has_value(), c.valid) << c.entry;
  EXPECT_EQ(routingDomainEntryError("regexp:(a"), "missing closing )");
}

TEST(RuleEntriesTest, PortLists) {
  struct Case {
    const char* ports;
    bool valid;
  } cases[] = {
      {"80", true},         {"0", true},          {"65535", true},      {"1000-2000", true},
      {"53,443,1000-2000", true}, {"53, 443", true}, {"53,,443", true}, {"443,", true},
      {"65536", false},     {"080", false},       {"+80", false},       {"80a", false},
      {"2000-1000", false}, {"1000 - 2000", false}, {"1000-", false},   {"-5", false},
      {"1-2-3", false},     {",", false},         {" ", false},         {"", false},
      {"99999999999", false}, {"env:PORT", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidPortList(c.ports), c.valid) << '"' << c.ports << '"';
}

TEST(RuleEntriesTest, NetworkLists) {
  struct Case {
    const char* network;
    bool valid;
  } cases[] = {
      {"tcp", true},  {"udp", true},   {"tcp,udp", true}, {"TCP", true},   {"udp, tcp", true},
      {"tcpx", false}, {"tcp,", false}, {"", false},       {"unix", false}, {"tcp;udp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidNetworkList(c.network), c.valid) << '"' << c.network << '"';
}

}  // namespace
}  // namespace tavrix
