#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/file_probes.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using testing::contentOf;
using testing::modeOf;
using testing::TempDir;

std::string osError(int err) { return std::system_category().message(err); }

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

const std::string kBinary("line\r\n\0\xff\x80tail", 13);

TEST(Files, WriteThenReadKeepsBinaryContent) {
  TempDir dir;
  const fs::path p = dir.path() / "blob.bin";
  ASSERT_TRUE(writeFile(p, kBinary).has_value());
  EXPECT_EQ(contentOf(p), kBinary);
}

TEST(Files, ReadFileHandlesLargeFiles) {
  TempDir dir;
  const fs::path p = dir.path() / "large.bin";
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(writeFile(p, big).has_value());
  EXPECT_EQ(contentOf(p), big);
}

TEST(Files, WriteFileTruncatesLongerOldContent) {
  TempDir dir;
  const fs::path p = dir.path() / "settings.json";
  ASSERT_TRUE(writeFile(p, "a much longer previous text").has_value());
  ASSERT_TRUE(writeFile(p, "short").has_value());
  EXPECT_EQ(contentOf(p), "short");
}

TEST(Files, ReadErrorsNameThePathAndTheReason) {
  TempDir dir;
  const fs::path missing = dir.path() / "nowhere.json";
  const auto r = readFile(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find(missing.string()), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find(osError(ENOENT)), std::string::npos) << r.error().message;

  const auto fromDir = readFile(dir.path());
  ASSERT_FALSE(fromDir.has_value());
  EXPECT_NE(fromDir.error().message.find(osError(EISDIR)), std::string::npos) << fromDir.error().message;
}

TEST(Files, WriteErrorsNameThePathAndTheReason) {
  TempDir dir;
  const fs::path p = dir.path() / "missing-dir" / "file.txt";
  for (const auto& writer : {writeFile, writeFilePrivate}) {
    const auto r = writer(p, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(p.string()), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(osError(ENOENT)), std::string::npos) << r.error().message;
  }
}

TEST(Files, AtomicWriteCreatesAndReplaces) {
  TempDir dir;
  const fs::path p = dir.path() / "settings.json";
  ASSERT_TRUE(writeFileAtomic(p, "first").has_value());
  EXPECT_EQ(contentOf(p), "first");
  ASSERT_TRUE(writeFileAtomic(p, kBinary).has_value());
  EXPECT_EQ(contentOf(p), kBinary);
  EXPECT_FALSE(fs::exists(withSuffix(p, ".tmp")));
}

TEST(Files, AtomicWriteOverwritesAStaleTemporaryFile) {
  TempDir dir;
  const fs::path p = dir.path() / "settings.json";
  ASSERT_TRUE(writeFile(withSuffix(p, ".tmp"), "left over from a crash, and longer").has_value());
  ASSERT_TRUE(writeFileAtomic(p, "new").has_value());
  EXPECT_EQ(contentOf(p), "new");
  EXPECT_FALSE(fs::exists(withSuffix(p, ".tmp")));
}

TEST(Files, FailedAtomicWriteLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path regularFile = dir.path() / "plain-file";
  ASSERT_TRUE(writeFile(regularFile, "keep me").has_value());
  const fs::path occupiedByDir = dir.path() / "is-a-directory";
  fs::create_directories(occupiedByDir / "inside");

  struct Case {
    const char* what;
    fs::path target;
    int expectedError;
  };
  const Case cases[] = {
      {"parent folder missing", dir.path() / "no-such-dir" / "settings.json", ENOENT},
      {"parent is a regular file", regularFile / "settings.json", ENOTDIR},
      {"target is a directory (the rename fails)", occupiedByDir, EISDIR},
  };
  for (const Case& c : cases) {
    const auto r = writeFileAtomic(c.target, "new content");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().message.find(c.target.string()), std::string::npos) << c.what << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(osError(c.expectedError)), std::string::npos)
        << c.what << ": " << r.error().message;
    EXPECT_FALSE(fs::exists(withSuffix(c.target, ".tmp"))) << c.what;
  }
  EXPECT_EQ(contentOf(regularFile), "keep me");
  EXPECT_TRUE(fs::is_directory(occupiedByDir / "inside"));
}

TEST(Files, FailedAtomicWriteKeepsTheOldFile) {
  // The temporary name is taken by a directory, so the new content cannot be staged.
  TempDir dir;
  const fs::path p = dir.path() / "settings.json";
  ASSERT_TRUE(writeFile(p, "old content").has_value());
  fs::create_directories(withSuffix(p, ".tmp") / "inside");

  const auto r = writeFileAtomic(p, "new content");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find(p.string()), std::string::npos) << r.error().message;
  EXPECT_EQ(contentOf(p), "old content");
  // Only files it made itself are removed; the directory in the way stays as it was.
  EXPECT_TRUE(fs::is_directory(withSuffix(p, ".tmp") / "inside"));
}

TEST(Files, PrivateFileIsOwnerOnlyWhenNewAndWhenReplaced) {
  const ScopedUmask permissive(0);
  TempDir dir;
  const fs::path fresh = dir.path() / "fresh.key";
  ASSERT_TRUE(writeFilePrivate(fresh, "secret").has_value());
  EXPECT_EQ(modeOf(fresh), 0600u);
  EXPECT_EQ(contentOf(fresh), "secret");

  const fs::path existing = dir.path() / "existing.key";
  ASSERT_TRUE(writeFile(existing, "old and public").has_value());
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  ASSERT_TRUE(writeFilePrivate(existing, "secret").has_value());
  EXPECT_EQ(modeOf(existing), 0600u);
  EXPECT_EQ(contentOf(existing), "secret");
}

TEST(Files, PlainWriteFollowsTheUmask) {
  // The contrast to the private write: an ordinary file is readable by others.
  const ScopedUmask usual(022);
  TempDir dir;
  const fs::path p = dir.path() / "plain.txt";
  ASSERT_TRUE(writeFile(p, "x").has_value());
  EXPECT_EQ(modeOf(p), 0644u);
}

TEST(Files, WithSuffixAppendsToTheFileName) {
  struct Case {
    fs::path path;
    const char* suffix;
    fs::path expected;
  };
  const Case cases[] = {
      {"a/settings.json", ".tmp", "a/settings.json.tmp"},
      {"settings", ".bak", "settings.bak"},
      {"/var/lib/x.tar.gz", ".part", "/var/lib/x.tar.gz.part"},
      {"name", "", "name"},
  };
  for (const Case& c : cases) EXPECT_EQ(withSuffix(c.path, c.suffix), c.expected) << c.path;
}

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

}  // namespace
}  // namespace tavrix
