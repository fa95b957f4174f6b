/*
 * Drives message boxes and file dialogs against a simulated host, where nobody is there to click.
 * Each test calls the platform functions as a client would, then reads back what the host recorded
 * and compares it with the arguments and the returned answers. Answers for file dialogs are queued
 * before the calls and taken from the front, so their order matters. The fixture holds the host
 * for the length of one test.
 */
#include "platform/ui.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_host.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

class UiTest : public ::testing::Test {
 protected:
  tavrix::testing::ScopedSimHost host_;
};

TEST_F(UiTest, MessageBoxIsRecordedAndPrinted) {
  ::testing::internal::CaptureStderr();
  const int first = messageBox(0, "Something failed", "Tavrix VPN", kMbOk | kMbIconError);
  const int second = messageBox(0, "Careful", "Warning", kMbIconWarning);
  const std::string printed = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(first, kIdOk);
  EXPECT_EQ(second, kIdOk);
  EXPECT_NE(printed.find("[MessageBox] Tavrix VPN: Something failed\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[MessageBox] Warning: Careful\n"), std::string::npos) << printed;
  const auto boxes = sim::messageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "Tavrix VPN");
  EXPECT_EQ(boxes[0].text, "Something failed");
  EXPECT_EQ(boxes[0].style, kMbOk | kMbIconError);
  EXPECT_EQ(boxes[1].caption, "Warning");
  EXPECT_EQ(boxes[1].style, kMbIconWarning);
}

TEST_F(UiTest, FileDialogsAnswerFromTheQueueInOrderAndCancelWhenItIsEmpty) {
  sim::pushDialogAnswer("/tmp/first.json");
  // An empty answer stands for a cancelled dialog and still uses up its place, so the third call
  // gets third.json.
  sim::pushDialogAnswer("");
  sim::pushDialogAnswer("/tmp/third.json");

  struct Step {
    FileDialogSpec::Kind kind;
    const char* title;
    const char* answer;
  };
  const Step steps[] = {
      {FileDialogSpec::Kind::Open, "Import", "/tmp/first.json"},
      {FileDialogSpec::Kind::Save, "Export", ""},
      {FileDialogSpec::Kind::Save, "Export again", "/tmp/third.json"},
      {FileDialogSpec::Kind::Open, "Nothing queued", ""},
  };
  for (const auto& step : steps) {
    FileDialogSpec spec;
    spec.kind = step.kind;
    spec.title = step.title;
    spec.filters = {{"JSON", "*.json"}};
    EXPECT_EQ(fileDialog(0, spec), step.answer) << step.title;
  }
  const auto records = sim::fileDialogs();
  // Stops on a mismatch, because the loop below indexes steps by record.
  ASSERT_EQ(records.size(), std::size(steps));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(steps[i].title);
    EXPECT_EQ(records[i].kind, steps[i].kind == FileDialogSpec::Kind::Open ? "open" : "save");
    EXPECT_EQ(records[i].title, steps[i].title);
    EXPECT_EQ(records[i].answer, steps[i].answer);
  }
}

}  // namespace
}  // namespace tavrix::platform
