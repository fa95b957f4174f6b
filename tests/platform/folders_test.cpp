#include "platform/folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sim/sim_host.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  tavrix::testing::ScopedSimHost host_;
};

TEST_F(FoldersTest, WindowsPathsMapUnderTheSimulatedDrive) {
  const fs::path root = host_.root();
  struct Case {
    const char* windowsPath;
    fs::path expected;
  };
  const Case cases[] = {
      {R"(C:\Program Files\RivaTuner Statistics Server\Profiles)",
       root / "drive_c" / "Program Files" / "RivaTuner Statistics Server" / "Profiles"},
      {R"(c:\A\B)", root / "drive_c" / "A" / "B"},
      {R"(D:\Data\\x\)", root / "drive_d" / "Data" / "x"},
      {"E:/mixed\\slashes", root / "drive_e" / "mixed" / "slashes"},
      {R"(C:\)", root / "drive_c"},
      {"C:", root / "drive_c"},
      {R"(relative\dir\file.txt)", "relative/dir/file.txt"},
      {R"(\\server\share\x)", "//server/share/x"},
      {"/already/posix", "/already/posix"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromWindowsPath(c.windowsPath), c.expected) << c.windowsPath;
  }
}

TEST_F(FoldersTest, RoamingAppDataIsCreatedInTheUserProfileUnlessTheShellFails) {
  auto roaming = shellRoamingAppDataFolder();
  ASSERT_TRUE(roaming);
  EXPECT_EQ(*roaming, host_.root() / "Users" / sim::userName() / "AppData" / "Roaming");
  EXPECT_TRUE(fs::is_directory(*roaming));

  sim::setShellFolderAvailable(false);
  EXPECT_EQ(shellRoamingAppDataFolder(), std::nullopt);
  sim::setShellFolderAvailable(true);
  EXPECT_TRUE(shellRoamingAppDataFolder());
}

TEST_F(FoldersTest, TempFolderPrefersTempThenTmpThenTheProfile) {
  const fs::path fallback = host_.root() / "Users" / sim::userName() / "AppData" / "Local" / "Temp";
  EXPECT_EQ(tempFolder(), fallback);
  EXPECT_TRUE(fs::is_directory(fallback));

  ::setenv("TMP", "/from/tmp", 1);
  EXPECT_EQ(tempFolder(), "/from/tmp");
  ::setenv("TEMP", "/from/temp", 1);
  EXPECT_EQ(tempFolder(), "/from/temp");
  ::setenv("TEMP", "", 1);  // empty counts as unset
  EXPECT_EQ(tempFolder(), "/from/tmp");
}

}  // namespace
}  // namespace tavrix::platform
