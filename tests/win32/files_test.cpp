// Files and hashes on wide paths: Cyrillic and other non-ANSI names, spaces, long content.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/hash.h"
#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;
using win32test::hasText;
using win32test::pathFromUtf8;

// A folder of its own in the temporary folder, named with characters outside any ANSI code page.
class Win32FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = createUniqueFolder(tempFolder(), "Тест ✓ ");
    ASSERT_TRUE(made) << made.error().message;
    folder_ = *made;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
};

TEST_F(Win32FilesTest, WideNamesRoundTripThroughEveryOperation) {
  const fs::path file = folder_ / pathFromUtf8("настройки ✓.json");
  const std::string content = "{\"ключ\":1}";
  ASSERT_TRUE(writeFileAtomic(file, content));
  EXPECT_EQ(readFile(file).value_or("<error>"), content);
  EXPECT_EQ(fileKind(file), FileKind::File);
  EXPECT_EQ(fileInfo(file).value_or(FileInfo{}).size, content.size());
  EXPECT_FALSE(fs::exists(withSuffix(file, ".tmp"))) << "the staged file stayed behind";

  const fs::path copy = folder_ / pathFromUtf8("копия.json");
  ASSERT_TRUE(copyFile(file, copy));
  EXPECT_EQ(readFile(copy).value_or("<error>"), content);

  const fs::path renamed = folder_ / pathFromUtf8("переименован.json");
  ASSERT_TRUE(renameFile(copy, renamed));
  EXPECT_EQ(fileKind(copy), FileKind::Missing);
  // A plain rename does not replace; the replacing one does.
  ASSERT_TRUE(writeFile(copy, "new"));
  EXPECT_FALSE(renameFile(copy, renamed));
  ASSERT_TRUE(replaceFile(copy, renamed));
  EXPECT_EQ(readFile(renamed).value_or("<error>"), "new");

  ASSERT_TRUE(deleteFile(renamed));
  EXPECT_EQ(fileKind(renamed), FileKind::Missing);
  EXPECT_EQ(fileKind(folder_), FileKind::Directory);
  EXPECT_TRUE(fileInfo(folder_).has_value());
}

TEST_F(Win32FilesTest, FailuresNameTheWidePathAndTheSystemsReason) {
  const fs::path missing = folder_ / pathFromUtf8("нет такого.txt");
  const auto read = readFile(missing);
  ASSERT_FALSE(read);
  EXPECT_TRUE(hasText(read.error().message, "нет такого.txt"));
  EXPECT_TRUE(hasText(read.error().message, win32test::systemErrorText(ERROR_FILE_NOT_FOUND)));

  const fs::path file = folder_ / pathFromUtf8("есть.txt");
  ASSERT_TRUE(writeFile(file, "x"));
  const auto exclusive = createFileExclusive(file);
  ASSERT_FALSE(exclusive);
  EXPECT_TRUE(hasText(exclusive.error().message, win32test::systemErrorText(ERROR_FILE_EXISTS)));
  EXPECT_FALSE(deleteFile(folder_)) << "a folder was deleted as a file";
  EXPECT_FALSE(openFileForReading(folder_)) << "a folder was opened as a file";
}

TEST_F(Win32FilesTest, AppendStreamsAddToTheEndAndKeepLineFeeds) {
  const fs::path log = folder_ / pathFromUtf8("журнал.log");
  for (const char* piece : {"one\n", "two\n"}) {
    auto stream = openAppendStream(log);
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_GE(std::fputs(piece, *stream), 0);
    EXPECT_TRUE(flushStreamToDisk(*stream));
    std::fclose(*stream);
  }
  EXPECT_EQ(readFile(log).value_or("<error>"), "one\ntwo\n");
}

TEST_F(Win32FilesTest, Sha256OfKnownMessagesAndOfAFileWithAWideName) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish(), sha256("abc"));
  pieces.update("abc");
  EXPECT_EQ(pieces.finish(), sha256("abc")) << "finish() starts a new message";

  const fs::path file = folder_ / pathFromUtf8("ядро.bin");
  ASSERT_TRUE(writeFile(file, million));
  EXPECT_EQ(sha256Hex(readFile(file).value_or("")), sha256Hex(million));
}

// The tree walk through handles: nested folders with wide names and a read-only file all go.
TEST_F(Win32FilesTest, DeleteTreeRemovesNestedFoldersAndReadOnlyFiles) {
  const fs::path tree = folder_ / pathFromUtf8("распаковка");
  const fs::path deep = tree / pathFromUtf8("папка ✓") / L"core";
  ASSERT_TRUE(::CreateDirectoryW(tree.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((tree / pathFromUtf8("папка ✓")).c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr));
  ASSERT_TRUE(writeFile(deep / L"xray.exe", "MZ"));
  ASSERT_TRUE(writeFile(tree / L"readonly.dat", "x"));
  ASSERT_TRUE(::SetFileAttributesW((tree / L"readonly.dat").c_str(), FILE_ATTRIBUTE_READONLY));
  const auto deleted = deleteTree(tree);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(fileKind(tree), FileKind::Missing);
  EXPECT_EQ(fileKind(folder_), FileKind::Directory);
}

// A folder holding a directory symbolic link to a folder outside it, and a file link: deleting the
// tree removes the links and leaves what they point to. (Junctions need FSCTL_SET_REPARSE_POINT,
// which Wine does not offer; its directory symbolic links are reparse points the same way.)
TEST_F(Win32FilesTest, DeleteTreeRemovesLinksWithoutEnteringThem) {
  const fs::path outside = folder_ / pathFromUtf8("снаружи");
  ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
  ASSERT_TRUE(writeFile(outside / "keep.txt", "keep"));
  const fs::path staging = folder_ / L"staging";
  ASSERT_TRUE(::CreateDirectoryW(staging.c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((staging / L"files").c_str(), nullptr));
  ASSERT_TRUE(writeFile(staging / L"files" / L"Tavrix.exe", "MZ"));
  const fs::path dirLink = staging / L"files" / L"link_to_outside";
  const fs::path fileLink = staging / L"file_link";
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  ASSERT_TRUE(::CreateSymbolicLinkW(dirLink.c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged))
      << "directory link: error " << ::GetLastError();
  ASSERT_TRUE(::CreateSymbolicLinkW(fileLink.c_str(), (outside / "keep.txt").c_str(), kUnprivileged))
      << "file link: error " << ::GetLastError();
  if (fileKind(dirLink) != FileKind::Link) {
    GTEST_SKIP() << "CreateSymbolicLinkW reported success without making a link (Wine's is a stub)";
  }

  const auto deleted = deleteTree(staging);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(fileKind(staging), FileKind::Missing);
  EXPECT_EQ(readFile(outside / "keep.txt").value_or("<gone>"), "keep");

  // A top that is itself a link goes as a link.
  const fs::path linkedTop = folder_ / L"linked_top";
  ASSERT_TRUE(::CreateSymbolicLinkW(linkedTop.c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged));
  ASSERT_TRUE(deleteTree(linkedTop));
  EXPECT_EQ(fileKind(linkedTop), FileKind::Missing);
  EXPECT_EQ(readFile(outside / "keep.txt").value_or("<gone>"), "keep");
  EXPECT_TRUE(deleteTree(folder_ / L"never_there"));
}

}  // namespace
}  // namespace tavrix::platform
