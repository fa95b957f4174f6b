// The file helpers of the asset and update code: copy, atomic replace, and the database check.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "support/temp_dir.h"
#include "update/geodata.h"
#include "update/update_fixtures.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::contentOf;
using testing::modeOf;

TEST(CopyFile, CopiesBytesAndPermissionsWithoutTemporaryFile) {
  TempDir dir;
  const fs::path src = dir.path() / "xray.exe";
  const fs::path dst = dir.path() / "copy.exe";
  const std::string bytes("\x7f" "ELF\0\x01payload", 13);
  ASSERT_TRUE(writeFile(src, bytes));
  ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(dst, "old content that is longer than the new one"));

  ASSERT_TRUE(copyFile(src, dst));
  EXPECT_EQ(contentOf(dst), bytes);
  EXPECT_EQ(modeOf(dst), 0755u);
  EXPECT_FALSE(fs::exists(withSuffix(dst, ".tmp")));
}

TEST(CopyFile, MissingSourceLeavesDestinationAlone) {
  TempDir dir;
  const fs::path dst = dir.path() / "geoip.dat";
  ASSERT_TRUE(writeFile(dst, "good"));
  auto copied = copyFile(dir.path() / "absent.dat", dst);
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().message.find("absent.dat"), std::string::npos) << copied.error().message;
  EXPECT_EQ(contentOf(dst), "good");
  EXPECT_FALSE(fs::exists(withSuffix(dst, ".tmp")));
}

TEST(AtomicReplaceFile, RenamesOverTheDestination) {
  TempDir dir;
  const fs::path src = dir.path() / "geoip.dat.tmp";
  const fs::path dst = dir.path() / "geoip.dat";
  ASSERT_TRUE(writeFile(src, "new"));
  ASSERT_TRUE(writeFile(dst, "old"));
  ASSERT_TRUE(atomicReplaceFile(src, dst));
  EXPECT_EQ(contentOf(dst), "new");
  EXPECT_FALSE(fs::exists(src));
  EXPECT_FALSE(fs::exists(withSuffix(dst, ".old")));
}

// A rename across file systems is refused; the old file is put back and the content copied.
TEST(AtomicReplaceFile, FallsBackToCopyWhenRenameIsRefused) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "needs a second file system at /dev/shm";
  TempDir dir;
  const fs::path src = fs::path("/dev/shm") / ("tavrix-replace-" + std::to_string(::getpid()));
  struct Remove {
    fs::path p;
    ~Remove() { ::unlink(p.c_str()); }
  } removeSrc{src};
  ASSERT_TRUE(writeFile(src, "new"));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(src.c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

  const fs::path dst = dir.path() / "geosite.dat";
  ASSERT_TRUE(writeFile(dst, "old"));
  ASSERT_TRUE(atomicReplaceFile(src, dst));
  EXPECT_EQ(contentOf(dst), "new");
  EXPECT_TRUE(fs::exists(src)) << "the copy leaves the source in place";
  EXPECT_FALSE(fs::exists(withSuffix(dst, ".old")));
  EXPECT_FALSE(fs::exists(withSuffix(dst, ".tmp")));
}

TEST(FileChecks, MissingOrEmpty) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.path() / "empty", ""));
  ASSERT_TRUE(writeFile(dir.path() / "full", "x"));
  EXPECT_TRUE(isFileMissingOrEmpty(dir.path() / "absent"));
  EXPECT_TRUE(isFileMissingOrEmpty(dir.path() / "empty"));
  EXPECT_FALSE(isFileMissingOrEmpty(dir.path() / "full"));
  EXPECT_TRUE(isNonEmptyFile(dir.path() / "full"));
  EXPECT_FALSE(isNonEmptyFile(dir.path() / "empty"));
  EXPECT_FALSE(isNonEmptyFile(dir.path())) << "a folder is not a file";
}

struct GeoCase {
  const char* what;
  std::string bytes;
  std::uint64_t minSize;
  bool valid;
};

TEST(ValidateGeoDat, AcceptsOnlyWholeDatabasesOfTheMinimumSize) {
  const std::string exact = testing::makeGeoDat(kMinGeoSiteBytes);
  std::string wrongTag = exact;
  wrongTag[0] = '<';
  // A transfer cut short: the last record's length runs past the end of the file.
  const std::string truncated = testing::makeGeoDat(kMinGeoSiteBytes + 500).substr(0, kMinGeoSiteBytes);
  const std::vector<GeoCase> cases = {
      {"geosite of exactly the minimum", exact, kMinGeoSiteBytes, true},
      {"geoip of exactly the minimum", testing::makeGeoDat(kMinGeoIpBytes), kMinGeoIpBytes, true},
      {"one byte under the minimum", testing::makeGeoDat(kMinGeoSiteBytes - 1), kMinGeoSiteBytes, false},
      {"first byte not 0x0A", wrongTag, kMinGeoSiteBytes, false},
      {"last record cut short", truncated, kMinGeoSiteBytes, false},
      {"a record tag without its length at the end", exact + "\x0A", kMinGeoSiteBytes, false},
      {"bytes after the last record", exact + "tail", kMinGeoSiteBytes, false},
      {"an HTML placeholder", "<html>" + std::string(kMinGeoIpBytes, ' '), kMinGeoIpBytes, false},
      {"three bytes", std::string("\x0A\x01x", 3), 0, false},
  };
  TempDir dir;
  for (const GeoCase& c : cases) {
    const fs::path p = dir.path() / "geo.dat";
    ASSERT_TRUE(writeFile(p, c.bytes));
    EXPECT_EQ(validateGeoDat(p, c.minSize), c.valid) << c.what;
  }
  EXPECT_FALSE(validateGeoDat(dir.path() / "absent.dat", 0));
  EXPECT_FALSE(validateGeoDat(dir.path(), 0)) << "a folder";
}

}  // namespace
}  // namespace tavrix
