// The boot's own pieces: command line, boot log, RTSS profiles, elevation parameters, the
// crash-dump registration and the boot-failure guard.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "shell/boot.h"
#include "shell/boot_log.h"
#include "shell/crash_trap.h"
#include "shell/elevation.h"
#include "shell/launch_args.h"
#include "shell/rtss.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;

// One row of the table below. The name becomes part of the test's name, so it has to be unique and
// made of characters that googletest accepts there.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  LaunchArgs expected;
};

// Compares field by field so that a failure names the field. A new field in LaunchArgs has to be
// added here, or a difference in it goes unnoticed.
void expectSame(const LaunchArgs& got, const LaunchArgs& want) {
  EXPECT_EQ(got.supervisorPid, want.supervisorPid);
  EXPECT_EQ(got.elevated, want.elevated);
  EXPECT_EQ(got.autostart, want.autostart);
  EXPECT_EQ(got.minimized, want.minimized);
  EXPECT_EQ(got.deepLinks, want.deepLinks);
}

class LaunchArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(LaunchArgsTest, Parses) { expectSame(parseLaunchArgs(GetParam().args), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Switches, LaunchArgsTest,
    ::testing::Values(
        ArgsCase{"None", {}, {}},
        ArgsCase{"MinimizeWithoutDHasNoEffect", {"--minimize"}, {}},
        ArgsCase{"SwitchesAreCaseSensitive", {"--Minimized", "--AUTOSTART", "--Elevated"}, {}},
        ArgsCase{"MinimizedAndAutostartBoth", {"--autostart", "--minimized"}, {.autostart = true, .minimized = true}},
        ArgsCase{"ElevatedAnywhere", {"tavrix://a", "--elevated"}, {.elevated = true, .deepLinks = {"tavrix://a"}}},
        ArgsCase{"SupervisorFirstWithPid", {"--supervisor", "4242"}, {.supervisorPid = "4242"}},
        ArgsCase{"SupervisorAloneIsNothing", {"--supervisor"}, {}},
        ArgsCase{"SupervisorLaterIsNothing", {"--minimized", "--supervisor", "4242"}, {.minimized = true}},
        ArgsCase{"DeepLinksInOrderOnlyWithExactScheme",
                 {"tavrix://one", "TAVRIX://two", "x tavrix://three", "tavrix://four"},
                 {.deepLinks = {"tavrix://one", "tavrix://four"}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BootLogArgs, DeepLinkKeysAreHidden) {
  // Everything behind the scheme is replaced, not just the key parameter, while ordinary switches
  // stay readable.
  EXPECT_EQ(formatArgsForLog({"/opt/tavrix", "--elevated", "tavrix://import?key=secret-key"}),
            "[/opt/tavrix --elevated tavrix://[REDACTED]]");
}

// The pair holds the size of the existing log in bytes and whether opening it should rotate it.
class BootLogRotationTest : public ::testing::TestWithParam<std::pair<std::uintmax_t, bool>> {};

TEST_P(BootLogRotationTest, RotatesOnlyAboveTwoMebibytes) {
  testing::TempDir dir;
  const auto [size, rotated] = GetParam();
  // An older backup is already in place, so the test also shows that a rotation replaces it and
  // that no rotation leaves it alone.
  ASSERT_TRUE(platform::writeFile(dir.path() / "boot_debug.log.old", "older"));
  ASSERT_TRUE(platform::writeFile(bootLogPath(dir.path()), std::string(size, 'x')));
  std::FILE* f = openBootLog(dir.path());
  ASSERT_NE(f, nullptr);
  std::fputs("next\n", f);
  // The caller owns the returned stream. It is closed before the files are read, because the
  // buffered line may not have reached the disk earlier.
  std::fclose(f);
  const auto current = platform::readFile(bootLogPath(dir.path())).value();
  const auto old = platform::readFile(dir.path() / "boot_debug.log.old").value();
  if (rotated) {
    EXPECT_EQ(current, "next\n");
    EXPECT_EQ(old.size(), size);
  } else {
    // Without rotation the log is opened for appending: the five bytes of "next\n" come on top of
    // the old size.
    EXPECT_EQ(current.size(), size + 5);
    EXPECT_EQ(old, "older");
  }
}

// The limit itself is still allowed: 2 * 1024 * 1024 = 2097152 bytes stay, and one byte more
// rotates.
INSTANTIATE_TEST_SUITE_P(Sizes, BootLogRotationTest,
                         ::testing::Values(std::pair<std::uintmax_t, bool>{2097152, false},
                                           std::pair<std::uintmax_t, bool>{2097153, true}));

TEST(BootLog, MissingLogIsCreated) {
  testing::TempDir dir;
  std::FILE* f = openBootLog(dir.path());
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(fs::exists(bootLogPath(dir.path())));
}

class RtssTest : public ::testing::Test {
 protected:
  testing::ScopedSimHost host;
  // Two separate folders stand in for the two program folders, so a test can tell which
  // environment variable a path came from.
  testing::TempDir programFiles;
  testing::TempDir programFilesX86;

  // Only builds the path. A test that needs the folder has to create it.
  fs::path profiles(const testing::TempDir& base) { return base.path() / "RivaTuner Statistics Server" / "Profiles"; }
};

TEST_F(RtssTest, FoldersComeFromFixedPathsThenTheEnvironment) {
  ::setenv("ProgramFiles(x86)", programFilesX86.path().c_str(), 1);
  ::setenv("ProgramFiles", programFiles.path().c_str(), 1);
  const auto folders = rtssProfileFolders();
  // The two fixed paths come first, and in both pairs the x86 folder leads. The list is not
  // filtered by existence: the profile folders under the temporary directories were never created
  // and are listed all the same.
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0], platform::fromWindowsPath("C:\\Program Files (x86)\\RivaTuner Statistics Server\\Profiles"));
  EXPECT_EQ(folders[1], platform::fromWindowsPath("C:\\Program Files\\RivaTuner Statistics Server\\Profiles"));
  EXPECT_EQ(folders[2], profiles(programFilesX86));
  EXPECT_EQ(folders[3], profiles(programFiles));
}

TEST_F(RtssTest, ProfileNames) {
  EXPECT_EQ(rtssProfileFileNames("Tavrix.exe"), (std::vector<std::string>{"Tavrix.exe.cfg", "msedgewebview2.exe.cfg"}));
  // The comparison with the default name ignores case, so another spelling adds no second entry. A
  // truly different program name is appended as a third.
  EXPECT_EQ(rtssProfileFileNames("TAVRIX.EXE"), (std::vector<std::string>{"Tavrix.exe.cfg", "msedgewebview2.exe.cfg"}));
  EXPECT_EQ(rtssProfileFileNames("TavrixVPN.exe"),
            (std::vector<std::string>{"Tavrix.exe.cfg", "msedgewebview2.exe.cfg", "TavrixVPN.exe.cfg"}));
}

TEST_F(RtssTest, WritesProfilesAndLeavesOnesThatAlreadyDisableHooking) {
  ::setenv("ProgramFiles", programFiles.path().c_str(), 1);
  const fs::path folder = profiles(programFiles);
  fs::create_directories(folder);
  // The hooking switch stands after another line, so the check has to search the text and not just
  // compare it with the standard profile. The extra line must survive.
  const std::string keep = "[Hooking]\nSomething=1\nEnableHooking=0\n";
  ASSERT_TRUE(platform::writeFile(folder / "Tavrix.exe.cfg", keep));
  ASSERT_TRUE(platform::writeFile(folder / "msedgewebview2.exe.cfg", "[Hooking]\r\nEnableHooking=1\r\n"));

  ProtectAgainstRTSSConflict();

  EXPECT_EQ(platform::readFile(folder / "Tavrix.exe.cfg").value(), keep);
  const auto replaced = platform::readFile(folder / "msedgewebview2.exe.cfg").value();
  EXPECT_EQ(replaced, "[Hooking]\r\nEnableHooking=0\r\n");
  // Counts the bytes, so that lost carriage returns would show: 9 + 2 for the section line and 15
  // + 2 for the setting make 28.
  EXPECT_EQ(replaced.size(), 28u);
  // The running program here is the test binary, whose name differs from the default, so a third
  // profile is created under its own name.
  const std::string own = platform::programPath().value().filename().string() + ".cfg";
  EXPECT_EQ(platform::readFile(folder / own).value(), kRtssProfileText);
  EXPECT_FALSE(fs::exists(profiles(programFilesX86))) << "a missing folder is not created";
}

TEST(Elevation, ParametersQuoteEveryArgumentAndDropElevated) {
  // "--elevated" is removed from where it stood and put in front once, so it cannot pile up over
  // repeated restarts. The quotes keep the blank inside the link from splitting it in two.
  EXPECT_EQ(buildElevationParameters({"--minimized", "--elevated", "tavrix://x?url=a b"}),
            R"("--elevated" "--minimized" "tavrix://x?url=a b")");
}

TEST(Elevation, HostileArgumentsSplitBackToThemselves) {
  // The hard cases of Windows quoting: quotes inside an argument, a backslash right before the
  // closing quote, backslashes followed by a quote, and an empty argument. With poor quoting the
  // first one would split into several arguments, a supervisor switch among them.
  const std::vector<std::string> args{R"(tavrix://x" "--supervisor" "1)", R"(C:\path with\)", R"(a\\"b)", "", "plain"};
  // The splitter treats the first word as the program, so one is put in front, just as a real
  // command line has it.
  const auto split = platform::splitWindowsCommandLine("prog.exe " + buildElevationParameters(args));
  std::vector<std::string> expected{"prog.exe", "--elevated"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(split, expected);
}

TEST(CrashTrap, RegistersLocalDumps) {
  testing::ScopedSimHost host;
  testing::TempDir app;
  registerLocalDumps(app.path());
  using platform::Hive;
  // The values are written for the current user. The dump folder is the logs folder below the app
  // folder, and registering also creates it, as the last check shows.
  EXPECT_EQ(platform::regGetString(Hive::CurrentUser, kLocalDumpsKey, "DumpFolder").value(),
            (app.path() / "logs").string());
  EXPECT_EQ(platform::regGetDword(Hive::CurrentUser, kLocalDumpsKey, "DumpCount").value(), 3u);
  EXPECT_EQ(platform::regGetDword(Hive::CurrentUser, kLocalDumpsKey, "DumpType").value(), 1u);
  EXPECT_TRUE(fs::is_directory(app.path() / "logs"));
}

TEST(BootGuard, AFailureIsWrittenShownAndEndsWithOne) {
  testing::ScopedSimHost host;
  // The return type is spelled out because the body only throws, and it would otherwise be deduced
  // as void.
  const int code = guardBootPanic([]() -> int { throw std::runtime_error("settings exploded"); });
  EXPECT_EQ(code, 1);
  const fs::path crashLog = GetSafeAppDir() / "boot_crash.log";
  const auto text = platform::readFile(crashLog).value();
  // Only the beginning is compared, since the stack text behind it differs from run to run.
  EXPECT_TRUE(text.starts_with("FATAL BOOT PANIC (v1.0.185):\nsettings exploded\n\nStack:\n")) << text;
  const auto boxes = sim::messageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Tavrix VPN — Ошибка запуска");
  EXPECT_EQ(boxes[0].text, "Критическая ошибка запуска Tavrix VPN v1.0.185:\n\nsettings exploded\n\n"
                           "Подробности записаны в:\n" + crashLog.string());
  EXPECT_EQ(boxes[0].style, 0x10u);
}

TEST(BootGuard, AnOrdinaryEndPassesItsCodeThrough) {
  testing::ScopedSimHost host;
  EXPECT_EQ(guardBootPanic([] { return 0; }), 0);
  // An ordinary end must leave neither a message box nor a crash file; either one would tell the
  // user of a failure that did not happen.
  EXPECT_TRUE(sim::messageBoxes().empty());
  EXPECT_FALSE(fs::exists(GetSafeAppDir() / "boot_crash.log"));
}

}  // namespace
}  // namespace tavrix
