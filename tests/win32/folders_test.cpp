// Well-known folders through shell32 and kernel32.
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

TEST(Win32FoldersTest, KnownFoldersAreAbsoluteExistingFolders) {
  const auto roaming = shellRoamingAppDataFolder();
  ASSERT_TRUE(roaming.has_value());
  const fs::path temp = tempFolder();
  for (const fs::path& folder : {*roaming, temp}) {
    SCOPED_TRACE(win32test::utf8Of(folder.native()));
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_EQ(fileKind(folder), FileKind::Directory);
  }
}

TEST(Win32FoldersTest, TheTemporaryFolderTakesNewFiles) {
  const auto folder = createUniqueFolder(tempFolder(), "Временная ");
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(fileKind(*folder), FileKind::Directory);
  EXPECT_TRUE(fs::remove(*folder));
}

TEST(Win32FoldersTest, WindowsPathsKeepTheirForm) {
  EXPECT_EQ(fromWindowsPath("C:\\Program Files\\Tavrix VPN"), fs::path(L"C:\\Program Files\\Tavrix VPN"));
  EXPECT_EQ(fromWindowsPath("C:\\Пользователи\\Имя"), fs::path(L"C:\\\u041f\u043e\u043b\u044c\u0437\u043e\u0432\u0430"
                                                               L"\u0442\u0435\u043b\u0438\\\u0418\u043c\u044f"));
  EXPECT_EQ(fromWindowsPath("C:\\Windows").root_name(), fs::path(L"C:"));
}

}  // namespace
}  // namespace tavrix::platform
