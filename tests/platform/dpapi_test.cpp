#include "platform/dpapi.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "support/temp_dir.h"

namespace tavrix::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalid = "The data is invalid.";

class DpapiTest : public ::testing::Test {
 protected:
  std::string protect(std::string_view plain) {
    auto blob = cryptProtectData(plain);
    EXPECT_TRUE(blob) << blob.error().message;
    return blob.value_or(std::string());
  }
  static void expectInvalid(const std::string& blob, const std::string& label) {
    auto opened = cryptUnprotectData(blob);
    ASSERT_FALSE(opened) << label << " was accepted";
    EXPECT_EQ(opened.error().message, kInvalid) << label;
  }

  tavrix::testing::ScopedSimHost host_;
};

TEST_F(DpapiTest, RoundTripsAnyBytes) {
  const std::string cases[] = {
      "",
      "secret",
      std::string("bin\0ary\xff\x01", 10),
      std::string(100 * 1024, 'x'),
  };
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    const std::string blob = protect(plain);
    if (!plain.empty()) {
      EXPECT_EQ(blob.find(plain), std::string::npos) << "plain text inside the blob";
    }
    auto opened = cryptUnprotectData(blob);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(DpapiTest, EachProtectionUsesAFreshNonce) {
  const std::string first = protect("same");
  const std::string second = protect("same");
  EXPECT_NE(first, second);
  EXPECT_EQ(cryptUnprotectData(first).value_or("<error>"), "same");
  EXPECT_EQ(cryptUnprotectData(second).value_or("<error>"), "same");
}

TEST_F(DpapiTest, AnyChangedByteOrLengthMakesTheBlobInvalid) {
  const std::string blob = protect("token-1234");
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string tampered = blob;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    expectInvalid(tampered, "flipped byte " + std::to_string(i));
  }
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{17},
                             std::size_t{33}, blob.size() - 1}) {
    expectInvalid(blob.substr(0, length), "truncated to " + std::to_string(length));
  }
  expectInvalid(blob + "x", "extended by one byte");
  expectInvalid("not a blob at all, just text", "foreign text");
}

TEST_F(DpapiTest, KeyFileIsPrivateAndCreatedOnce) {
  const std::string blob = protect("x");
  const fs::path keyFile = host_.root() / "Users" / sim::userName() / "dpapi.key";
  struct stat info {};
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0) << keyFile;
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  const std::string key = platform::readFile(keyFile).value_or("");

  protect("y");
  EXPECT_EQ(platform::readFile(keyFile).value_or(""), key) << "the key changed on a later use";
  EXPECT_EQ(cryptUnprotectData(blob).value_or("<error>"), "x");
}

TEST_F(DpapiTest, AnotherUserCannotOpenTheBlob) {
  const std::string blob = protect("mine");
  const fs::path ownKey = host_.root() / "Users" / sim::userName() / "dpapi.key";

  ::setenv("TAVRIX_SIM_USER", "other", 1);
  expectInvalid(blob, "blob of another user");
  const std::string theirs = protect("theirs");
  EXPECT_EQ(cryptUnprotectData(theirs).value_or("<error>"), "theirs");

  // Even with the first user's key in hand, the blob names its user.
  const fs::path otherKey = host_.root() / "Users" / "other" / "dpapi.key";
  fs::copy_file(ownKey, otherKey, fs::copy_options::overwrite_existing);
  expectInvalid(blob, "blob of another user, opened with that user's key");
}

TEST_F(DpapiTest, AnotherMachineCannotOpenTheBlob) {
  const std::string blob = protect("local");
  const fs::path ownKey = host_.root() / "Users" / sim::userName() / "dpapi.key";
  {
    tavrix::testing::ScopedSimHost otherMachine;
    expectInvalid(blob, "blob of another machine");
    // Even with the same user's key copied over, the blob names its machine.
    const fs::path copiedKey = otherMachine.root() / "Users" / sim::userName() / "dpapi.key";
    fs::copy_file(ownKey, copiedKey, fs::copy_options::overwrite_existing);
    expectInvalid(blob, "blob of another machine, opened with the same key");
  }
  EXPECT_EQ(cryptUnprotectData(blob).value_or("<error>"), "local");
}

TEST_F(DpapiTest, HostCanLackDataProtection) {
  EXPECT_TRUE(dataProtectionAvailable());
  sim::setDataProtectionAvailable(false);
  EXPECT_FALSE(dataProtectionAvailable());
  EXPECT_FALSE(cryptProtectData("x").has_value());
  sim::setDataProtectionAvailable(true);
  EXPECT_TRUE(dataProtectionAvailable());
}

}  // namespace
}  // namespace tavrix::platform
