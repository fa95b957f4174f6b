// Data protection through crypt32: round trips, tampered blobs, empty input.
#include "platform/dpapi.h"

#include <gtest/gtest.h>

#include <string>

#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

std::string protectedBlobOf(std::string_view plain) {
  auto blob = cryptProtectData(plain);
  EXPECT_TRUE(blob) << blob.error().message;
  return blob.value_or(std::string());
}

TEST(Win32DpapiTest, IsAvailable) { EXPECT_TRUE(dataProtectionAvailable()); }

TEST(Win32DpapiTest, RoundTripsAnyBytesWithoutShowingThem) {
  const std::string cases[] = {
      "",
      "secret",
      "ключ подписки",
      std::string("bin\0ary\xff\x01", 10),
      std::string(100 * 1024, 'x'),
  };
  for (const std::string& plain : cases) {
    SCOPED_TRACE(plain.size());
    const std::string blob = protectedBlobOf(plain);
    EXPECT_FALSE(blob.empty());
    if (!plain.empty()) {
      EXPECT_EQ(blob.find(plain), std::string::npos) << "plain text inside the blob";
    }
    auto opened = cryptUnprotectData(blob);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Win32DpapiTest, RefusesTamperedAndForeignBlobs) {
  const std::string blob = protectedBlobOf("token-1234");
  ASSERT_GT(blob.size(), 16u);
  struct Case {
    std::string label;
    std::string blob;
  };
  // Wine checks the salt, the cipher text and the signature but not the header before them (the
  // master key's id, the algorithm fields), so only bytes in the blob's second half are flipped.
  const auto flipped = [&](std::size_t index) {
    std::string changed = blob;
    changed[index] = static_cast<char>(changed[index] ^ 0x01);
    return changed;
  };
  const Case cases[] = {
      {"last byte flipped", flipped(blob.size() - 1)},
      {"byte at three quarters flipped", flipped(blob.size() * 3 / 4)},
      {"truncated by one byte", blob.substr(0, blob.size() - 1)},
      {"only the first half", blob.substr(0, blob.size() / 2)},
      {"empty", ""},
      {"foreign text", "not a blob at all, just text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto opened = cryptUnprotectData(c.blob);
    ASSERT_FALSE(opened) << "accepted, giving: " << *opened;
    EXPECT_FALSE(opened.error().message.empty());
  }
}

}  // namespace
}  // namespace tavrix::platform
