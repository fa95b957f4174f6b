// The defaults of the persisted settings.
#include "model/settings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavrix {
namespace {

TEST(SettingsDefaults, RuleListsHaveSevenLinesInOrder) {
  const auto direct = defaultCustomDirect();
  EXPECT_TRUE(direct.starts_with("geosite:category-ru\ndomain:ru\ndomain:рф\ndomain:")) << direct;
  EXPECT_TRUE(direct.ends_with("\ngeoip:ru\ngeoip:private")) << direct;
  EXPECT_EQ(std::count(direct.begin(), direct.end(), '\n'), 6);
  const auto proxy = defaultCustomProxy();
  EXPECT_TRUE(proxy.starts_with("geosite:openai\ngeosite:anthropic\ndomain:")) << proxy;
  EXPECT_TRUE(proxy.ends_with("\ngeosite:youtube\ngeosite:instagram\ngeosite:twitter")) << proxy;
  EXPECT_EQ(std::count(proxy.begin(), proxy.end(), '\n'), 6);
  EXPECT_EQ(defaultCustomBlock(), "geosite:category-ads-all");
}

}  // namespace
}  // namespace tavrix
