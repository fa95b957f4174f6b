// The file primitives and the helpers built on them: reading, whole-file replacement, copying,
// and the Windows outcomes the simulated host gives the portable code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/sim/sim_files_host.h"
#include "support/file_probes.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

using tavrix::testing::TempDir;
using ::testing::HasSubstr;

std::string osError(int err) { return std::system_category().message(err); }

using testing::contentOf;
using testing::modeOf;

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

const std::string kBinary("line\r\n\0\xff\x80tail", 13);

// A file another program holds: an exclusive hold refuses every use; the image of a running
// program may be read and renamed, never written or deleted (as on Windows).
TEST(Files, HeldFilesRefuseWhatWindowsRefuses) {
  struct Case {
    sim::HoldKind kind;
    bool read, write, rename, remove;
  };
  for (const Case& c : {Case{sim::HoldKind::Exclusive, false, false, false, false},
                        Case{sim::HoldKind::RunningImage, true, false, true, false}}) {
    SCOPED_TRACE(c.kind == sim::HoldKind::Exclusive ? "exclusive" : "running image");
    testing::TempDir dir;
    const fs::path file = dir.path() / "Tavrix.exe";
    ASSERT_TRUE(writeFile(file, "image"));
    sim::FileHold hold(file, c.kind);
    EXPECT_EQ(openFileForReading(file).has_value(), c.read);
    EXPECT_EQ(createOrTruncateFile(file).has_value(), c.write);
    EXPECT_EQ(deleteFile(file).has_value(), c.remove);
    EXPECT_EQ(renameFile(file, dir.path() / "Tavrix.exe.old").has_value(), c.rename);
  }
}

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

// --- copy, replace and the file checks ---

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

// --- the primitives: the Windows outcomes on the simulated host ---

constexpr const char* kFileNotFound = "The system cannot find the file specified.";
constexpr const char* kPathNotFound = "The system cannot find the path specified.";
constexpr const char* kAccessDenied = "Access is denied.";
constexpr const char* kFileExists = "The file exists.";
constexpr const char* kAlreadyExists = "Cannot create a file when that file already exists.";

// Names an existing target of each kind can have: a file, a folder, a link to a file that must
// stay untouched, and a link that points nowhere.
struct ExistingName {
  const char* what;
  void (*plant)(const fs::path& name, const fs::path& victim);
};

const ExistingName kExistingNames[] = {
    {"a file", [](const fs::path& name, const fs::path&) { ASSERT_TRUE(writeFile(name, "occupant")); }},
    {"a folder", [](const fs::path& name, const fs::path&) { fs::create_directory(name); }},
    {"a link to a file", [](const fs::path& name, const fs::path& victim) { fs::create_symlink(victim, name); }},
    {"a dangling link",
     [](const fs::path& name, const fs::path& victim) { fs::create_symlink(withSuffix(victim, ".absent"), name); }},
};

TEST(FilePrimitives, PlainRenameOntoAnyExistingNameFailsAndTouchesNothing) {
  for (const ExistingName& existing : kExistingNames) {
    SCOPED_TRACE(existing.what);
    TempDir dir;
    const fs::path from = dir.path() / "new.json";
    const fs::path to = dir.path() / "settings.json";
    const fs::path victim = dir.path() / "victim.txt";
    ASSERT_TRUE(writeFile(from, "new"));
    ASSERT_TRUE(writeFile(victim, "untouched"));
    existing.plant(to, victim);
    const FileKind before = fileKind(to);

    const auto renamed = renameFile(from, to);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message, "cannot rename " + from.string() + " to " + to.string() + ": " +
                                           kAlreadyExists + " (" + osError(EEXIST) + ")");
    EXPECT_EQ(contentOf(from), "new");
    EXPECT_EQ(fileKind(to), before);
    EXPECT_EQ(contentOf(victim), "untouched");
  }
}

TEST(FilePrimitives, PlainRenameToAFreeNameMovesTheFile) {
  TempDir dir;
  const fs::path from = dir.path() / "key.staged";
  const fs::path to = dir.path() / "key";
  ASSERT_TRUE(writeFile(from, "bytes"));
  ASSERT_TRUE(renameFile(from, to));
  EXPECT_EQ(contentOf(to), "bytes");
  EXPECT_EQ(fileKind(from), FileKind::Missing);
}

TEST(FilePrimitives, ReplaceFileReplacesAnExistingTargetOrTakesAFreeName) {
  TempDir dir;
  const fs::path to = dir.path() / "geoip.dat";
  for (const char* content : {"first", "second"}) {
    const fs::path from = dir.path() / "geoip.dat.tmp";
    ASSERT_TRUE(writeFile(from, content));
    ASSERT_TRUE(replaceFile(from, to));
    EXPECT_EQ(contentOf(to), content);
    EXPECT_EQ(fileKind(from), FileKind::Missing);
  }
}

TEST(FilePrimitives, ExclusiveCreateRefusesAnyExistingNameAndNeverFollowsALink) {
  for (const ExistingName& existing : kExistingNames) {
    SCOPED_TRACE(existing.what);
    TempDir dir;
    const fs::path name = dir.path() / "download.tmp";
    const fs::path victim = dir.path() / "victim.txt";
    ASSERT_TRUE(writeFile(victim, "untouched"));
    existing.plant(name, victim);
    const FileKind before = fileKind(name);

    const auto created = createFileExclusive(name);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message,
              "cannot create " + name.string() + ": " + kFileExists + " (" + osError(EEXIST) + ")");
    EXPECT_EQ(fileKind(name), before);
    EXPECT_EQ(contentOf(victim), "untouched");
    EXPECT_FALSE(fs::exists(withSuffix(victim, ".absent"))) << "the dangling link's target was created";
  }
}

TEST(FilePrimitives, NewFilesGetTheirPermissionBits) {
  struct Case {
    const char* what;
    FilePermissions permissions;
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {"standard, usual umask", FilePermissions::standard(), 022, 0644},
      {"owner only, no umask", FilePermissions::ownerOnly(), 0, 0600},
      {"owner only, usual umask", FilePermissions::ownerOnly(), 022, 0600},
      {"exact program bits, strict umask", FilePermissions::exactly(0755), 077, 0755},
      {"requested bits, umask applies", FilePermissions::requested(0755), 027, 0750},
  };
  for (const Case& c : cases) {
    const ScopedUmask mask(c.umask);
    TempDir dir;
    const fs::path name = dir.path() / "new.bin";
    auto created = createFileExclusive(name, c.permissions);
    ASSERT_TRUE(created) << c.what << ": " << created.error().message;
    ASSERT_TRUE(created->close()) << c.what;
    EXPECT_EQ(modeOf(name), c.expected) << c.what;
  }
}

TEST(FilePrimitives, FailuresGiveTheWindowsTextOfWhatIsWrong) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path absent = dir.path() / "absent.json";
  const fs::path inAbsentFolder = dir.path() / "no-such-dir" / "absent.json";
  struct Case {
    const char* what;
    Result<void> outcome;
    std::string expected;
  };
  const auto attempt = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return ok();
  };
  const Case cases[] = {
      {"reading a missing file", attempt(readFile(absent)),
       "cannot open " + absent.string() + ": " + kFileNotFound + " (" + osError(ENOENT) + ")"},
      {"reading in a missing folder", attempt(readFile(inAbsentFolder)),
       "cannot open " + inAbsentFolder.string() + ": " + kPathNotFound + " (" + osError(ENOENT) + ")"},
      {"opening a folder as a file", attempt(openFileForReading(folder)),
       "cannot open " + folder.string() + ": " + kAccessDenied + " (" + osError(EISDIR) + ")"},
      {"deleting a folder", deleteFile(folder),
       "cannot delete " + folder.string() + ": " + kAccessDenied + " (" + osError(EISDIR) + ")"},
      {"deleting a missing file", deleteFile(absent),
       "cannot delete " + absent.string() + ": " + kFileNotFound + " (" + osError(ENOENT) + ")"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.outcome) << c.what;
    EXPECT_EQ(c.outcome.error().message, c.expected) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(folder)) << "deleteFile never removes a folder";
}

TEST(FilePrimitives, FileKindNamesTheNameItselfAndFileInfoFollowsLinks) {
  TempDir dir;
  const fs::path file = dir.path() / "file.txt";
  const fs::path folder = dir.path() / "folder";
  const fs::path linkToFile = dir.path() / "to-file";
  const fs::path dangling = dir.path() / "dangling";
  ASSERT_TRUE(writeFile(file, "12345"));
  fs::create_directory(folder);
  fs::create_symlink(file, linkToFile);
  fs::create_symlink(dir.path() / "nowhere", dangling);

  EXPECT_EQ(fileKind(dir.path() / "absent"), FileKind::Missing);
  EXPECT_EQ(fileKind(file), FileKind::File);
  EXPECT_EQ(fileKind(folder), FileKind::Directory);
  EXPECT_EQ(fileKind(linkToFile), FileKind::Link);
  EXPECT_EQ(fileKind(dangling), FileKind::Link);

  const std::optional<FileInfo> throughLink = fileInfo(linkToFile);
  ASSERT_TRUE(throughLink.has_value());
  EXPECT_EQ(throughLink->kind, FileKind::File);
  EXPECT_EQ(throughLink->size, 5u);
  EXPECT_FALSE(fileInfo(dangling).has_value());
}

TEST(FilePrimitives, DeletingALinkLeavesItsTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "target.txt";
  const fs::path link = dir.path() / "link";
  ASSERT_TRUE(writeFile(target, "kept"));
  fs::create_symlink(target, link);
  ASSERT_TRUE(deleteFile(link));
  EXPECT_EQ(fileKind(link), FileKind::Missing);
  EXPECT_EQ(contentOf(target), "kept");
}

TEST(FilePrimitives, UniqueFoldersAreNewPrivateAndDistinct) {
  TempDir dir;
  auto first = createUniqueFolder(dir.path(), ".staging-");
  auto second = createUniqueFolder(dir.path(), ".staging-");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);
  for (const fs::path& folder : {*first, *second}) {
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_TRUE(folder.filename().string().starts_with(".staging-")) << folder;
    EXPECT_EQ(fileKind(folder), FileKind::Directory);
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
  }
  const auto inMissing = createUniqueFolder(dir.path() / "absent", ".staging-");
  ASSERT_FALSE(inMissing);
  EXPECT_THAT(inMissing.error().message, HasSubstr((dir.path() / "absent").string()));
}

// --- the staged replacement ---

TEST(StagedFile, OnlyACommitTouchesTheDestination) {
  TempDir dir;
  const fs::path dest = dir.path() / "settings.json";
  ASSERT_TRUE(writeFile(dest, "old"));
  {
    auto staged = StagedFile::begin(dest);
    ASSERT_TRUE(staged) << staged.error().message;
    ASSERT_TRUE(staged->file().writeAll("abandoned"));
    ASSERT_TRUE(staged->finish());
    EXPECT_EQ(contentOf(staged->stagedPath()), "abandoned");
  }
  EXPECT_EQ(contentOf(dest), "old");
  EXPECT_FALSE(fs::exists(withSuffix(dest, ".tmp"))) << "an uncommitted file is removed";

  auto staged = StagedFile::begin(dest);
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(staged->file().writeAll("new"));
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(contentOf(dest), "new");
  EXPECT_FALSE(fs::exists(withSuffix(dest, ".tmp")));
}

TEST(StagedFile, ALinkAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  const fs::path dest = dir.path() / "servers_cache.json";
  ASSERT_TRUE(writeFile(victim, "untouched"));
  fs::create_symlink(victim, withSuffix(dest, ".tmp"));

  ASSERT_TRUE(writeFileAtomic(dest, "fresh", FilePermissions::ownerOnly()));
  EXPECT_EQ(contentOf(dest), "fresh");
  EXPECT_EQ(fileKind(dest), FileKind::File);
  EXPECT_EQ(modeOf(dest), 0600u);
  EXPECT_EQ(contentOf(victim), "untouched");
  EXPECT_FALSE(fs::exists(withSuffix(dest, ".tmp")));
}

TEST(AppendStream, CreatesThenAppendsBytesAsWrittenAndIsNotInherited) {
  TempDir dir;
  const fs::path log = dir.path() / "session.log";
  const struct {
    const char* line;
    const char* content;
  } steps[] = {{"first\n", "first\n"}, {"second\r\n", "first\nsecond\r\n"}};
  for (const auto& step : steps) {
    Result<std::FILE*> stream = openAppendStream(log);
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(::fcntl(::fileno(*stream), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    std::fputs(step.line, *stream);
    EXPECT_TRUE(flushStreamToDisk(*stream));
    EXPECT_EQ(contentOf(log), step.content) << "on disk before the stream is closed";
    std::fclose(*stream);
  }
}

TEST(AppendStream, AMissingFolderIsReportedWithThePath) {
  TempDir dir;
  const fs::path log = dir.path() / "no-such-folder" / "session.log";
  Result<std::FILE*> stream = openAppendStream(log);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "cannot open for appending " + log.string() +
                                        ": The system cannot find the path specified. (" + osError(ENOENT) + ")");
}

// A tree holding links to a folder and a file outside it, at the top and further down, and a
// top that is itself a link: the links go, what they point to stays whole.
TEST(Files, DeleteTreeRemovesLinksWithoutEnteringThem) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "inner");
  ASSERT_TRUE(writeFile(outside / "keep.txt", "keep"));
  ASSERT_TRUE(writeFile(outside / "inner" / "keep2.txt", "keep"));

  const fs::path staging = dir.path() / "staging";
  fs::create_directories(staging / "files" / "deeper");
  ASSERT_TRUE(writeFile(staging / "files" / "Tavrix.exe", "MZ"));
  fs::create_directory_symlink(outside, staging / "link_to_outside");
  fs::create_directory_symlink(outside, staging / "files" / "deeper" / "nested_link");
  fs::create_symlink(outside / "keep.txt", staging / "files" / "file_link");
  const fs::path linkedTop = dir.path() / "linked_top";
  fs::create_directory_symlink(outside, linkedTop);

  ASSERT_TRUE(deleteTree(staging));
  EXPECT_EQ(fileKind(staging), FileKind::Missing);
  ASSERT_TRUE(deleteTree(linkedTop));
  EXPECT_EQ(fileKind(linkedTop), FileKind::Missing);

  EXPECT_EQ(contentOf(outside / "keep.txt"), "keep");
  EXPECT_EQ(contentOf(outside / "inner" / "keep2.txt"), "keep");
  EXPECT_TRUE(deleteTree(dir.path() / "never_there")) << "a missing tree is already deleted";
}

}  // namespace
}  // namespace tavrix::platform
