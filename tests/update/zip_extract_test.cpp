// The zip extractor against well-formed and hostile archives built in the test.
#include "update/zip_extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "update/update_fixtures.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::contentOf;
using testing::modeOf;
using testing::ZipEntrySpec;

// A work folder with the archive beside the target folder "out", so anything that escapes the
// target lands in the work folder where the test sees it.
class ZipExtractTest : public ::testing::Test {
 protected:
  fs::path zipPath() const { return dir.path() / "a.zip"; }
  fs::path target() const { return dir.path() / "out"; }
  Result<void> extract(const std::vector<ZipEntrySpec>& entries, const ZipLimits& limits = {}) {
    testing::writeZip(zipPath(), entries);
    return unzipFile(zipPath(), target(), limits);
  }
  // Nothing but the archive and the target folder in the work folder.
  void expectNothingOutsideTarget() const {
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir.path())) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_THAT(top, ElementsAre("a.zip", "out"));
  }

  TempDir dir;
};

TEST_F(ZipExtractTest, ExtractsFoldersFilesAndModes) {
  ASSERT_TRUE(fs::create_directories(target()));
  ASSERT_TRUE(platform::writeFile(target() / "xray.exe", "old core"));
  const std::string core = "\x7f" "ELF stand-in";
  auto done = extract({
      {.name = "xray.exe", .data = core, .unixMode = S_IFREG | 0755},
      {.name = "geo/", .directory = true},
      {.name = "geo/geoip.dat", .data = std::string(5000, 'g')},
      {.name = "docs\\readme.txt", .data = "hello", .store = true},
      {.name = "./nested/./deep/file.bin", .data = "x", .unixMode = S_IFREG | 0777},
  });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(contentOf(target() / "xray.exe"), core);
  EXPECT_EQ(modeOf(target() / "xray.exe"), 0755u);
  EXPECT_EQ(contentOf(target() / "geo" / "geoip.dat"), std::string(5000, 'g'));
  EXPECT_EQ(contentOf(target() / "docs" / "readme.txt"), "hello");
  EXPECT_EQ(modeOf(target() / "nested" / "deep" / "file.bin") & 0022, 0u) << "group/other write bits are dropped";
  EXPECT_THAT(testing::treeOf(target()),
              ElementsAre("docs", "docs/readme.txt", "geo", "geo/geoip.dat", "nested", "nested/deep",
                          "nested/deep/file.bin", "xray.exe"))
      << "no staging folder stays behind";
  expectNothingOutsideTarget();
}

struct HostileCase {
  const char* what;
  std::vector<ZipEntrySpec> entries;
  const char* reason;  // part of the error text
};

// Every hostile archive carries a harmless entry first: the archive is refused whole, so not even
// that one is written.
TEST_F(ZipExtractTest, HostileArchivesWriteNothingAndSayWhy) {
  const ZipEntrySpec harmless{.name = "ok.txt", .data = "fine"};
  const ZipLimits small{.maxFileBytes = 4096, .maxTotalBytes = 6000, .maxEntries = 8};
  const std::vector<HostileCase> cases = {
      {"parent folder", {harmless, {.name = "../escape.txt", .data = "x"}}, "Zip Slip"},
      {"parent folder deep inside", {harmless, {.name = "a/b/../../../escape.txt", .data = "x"}}, "Zip Slip"},
      {"backslash parent", {harmless, {.name = "a\\..\\..\\escape.txt", .data = "x"}}, "Zip Slip"},
      {"absolute path", {harmless, {.name = "/tmp/escape.txt", .data = "x"}}, "абсолютный путь"},
      {"drive letter", {harmless, {.name = "C:\\Windows\\escape.txt", .data = "x"}}, "буквой диска"},
      {"alternate stream", {harmless, {.name = "ok.txt:hidden", .data = "x"}}, "недопустимый символ"},
      {"device name", {harmless, {.name = "sub/NUL.txt", .data = "x"}}, "устройства"},
      {"symbolic link", {harmless, {.name = "link", .data = "/etc/passwd", .unixMode = S_IFLNK | 0777}},
       "символическая ссылка"},
      {"fifo", {harmless, {.name = "pipe", .data = "", .unixMode = S_IFIFO | 0644}}, "специальный файл"},
      {"one file over the cap", {harmless, {.name = "bomb.bin", .data = std::string(4097, 'z')}}, "Zip Bomb"},
      {"total over the cap",
       {harmless, {.name = "b1.bin", .data = std::string(4000, 'z')}, {.name = "b2.bin", .data = std::string(4000, 'z')}},
       "превышен максимальный размер"},
      {"too many entries",
       {harmless, {.name = "1"}, {.name = "2"}, {.name = "3"}, {.name = "4"}, {.name = "5"}, {.name = "6"},
        {.name = "7"}, {.name = "8"}},
       "слишком много записей"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target());
    auto done = extract(c.entries, small);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message, HasSubstr(c.reason));
    EXPECT_TRUE(testing::treeOf(target()).empty()) << "written: " << testing::treeOf(target()).size();
    expectNothingOutsideTarget();
  }
}

// A link that already exists inside the target is never followed out of it.
TEST_F(ZipExtractTest, ExistingLinkInsideTargetIsNotFollowed) {
  const fs::path outside = dir.path() / "elsewhere";
  ASSERT_TRUE(fs::create_directories(outside));
  ASSERT_TRUE(fs::create_directories(target()));
  fs::create_directory_symlink(outside, target() / "link");
  auto done = extract({{.name = "link/planted.txt", .data = "x"}});
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message, HasSubstr("ссылкой"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_THAT(testing::treeOf(target()), ElementsAre("link"));
}

// A size field that lies about the data: the bytes really produced are what counts.
TEST_F(ZipExtractTest, DataBeyondTheDeclaredSizeIsCaught) {
  testing::writeZip(zipPath(), {{.name = "bomb.bin", .data = std::string(8192, 'z'), .store = true}});
  auto bytes = platform::readFile(zipPath());
  ASSERT_TRUE(bytes);
  // Declare 16 bytes in the local header (offset 22) and the central directory (offset 24).
  const std::size_t central = bytes->find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  for (std::size_t at : {std::size_t{22}, central + 24}) {
    (*bytes)[at] = 16;
    (*bytes)[at + 1] = 0;
    (*bytes)[at + 2] = 0;
    (*bytes)[at + 3] = 0;
  }
  ASSERT_TRUE(platform::writeFile(zipPath(), *bytes));
  auto done = unzipFile(zipPath(), target(), {.maxFileBytes = 4096, .maxTotalBytes = 1 << 20});
  ASSERT_FALSE(done) << "the declared size passed the check, the real data must not";
  EXPECT_THAT(done.error().message, HasSubstr("Zip Bomb"));
  EXPECT_TRUE(testing::treeOf(target()).empty()) << "the partial file and the staging folder are gone";
  expectNothingOutsideTarget();
}

TEST_F(ZipExtractTest, NotAnArchiveIsAnError) {
  ASSERT_TRUE(platform::writeFile(zipPath(), "<html>not found</html>"));
  auto done = unzipFile(zipPath(), target());
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message, HasSubstr("не удалось открыть архив"));
  EXPECT_TRUE(testing::treeOf(target()).empty());
}

}  // namespace
}  // namespace tavrix
