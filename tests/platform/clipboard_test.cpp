#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/sim/sim_host.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

class ClipboardTest : public ::testing::Test {
 protected:
  tavrix::testing::ScopedSimHost host_;
};

TEST_F(ClipboardTest, TextReadIsTrimmedAndBlankOrMissingTextReadsEmpty) {
  struct Case {
    const char* what;
    std::optional<std::string> held;
    std::string read;
  } cases[] = {
      {"plain", "vless://key", "vless://key"},
      {"blanks around", " \t https://example.test/sub/abc \r\n", "https://example.test/sub/abc"},
      {"Cyrillic kept", "  ключ подписки ", "ключ подписки"},
      {"only white space", " \n\t ", ""},
      {"nothing held", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    sim::setClipboardContent(c.held);
    EXPECT_EQ(getClipboardText(), c.read) << c.what;
  }
}

TEST_F(ClipboardTest, WrittenTextIsReadBackAndRefusedTextLeavesTheClipboard) {
  ASSERT_TRUE(setClipboardText("первый текст"));
  EXPECT_EQ(sim::clipboardContent(), "первый текст");
  EXPECT_EQ(getClipboardText(), "первый текст");

  EXPECT_FALSE(setClipboardText(""));
  EXPECT_FALSE(setClipboardText(std::string("with\0zero", 9)));
  EXPECT_EQ(sim::clipboardContent(), "первый текст");
}

TEST_F(ClipboardTest, BusyClipboardCanBeNeitherReadNorWritten) {
  sim::setClipboardContent("held");
  sim::setClipboardBusy(true);
  EXPECT_EQ(getClipboardText(), "");
  EXPECT_FALSE(setClipboardText("new"));
  sim::setClipboardBusy(false);
  EXPECT_EQ(getClipboardText(), "held");
}

}  // namespace
}  // namespace tavrix::platform
