#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/hash.h"

namespace tavrix::platform {
namespace {

std::string hexOf(const Sha256::Digest& d) {
  return toHex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

struct Vector {
  std::string message;
  const char* digest;
};

// The published test messages, and runs of 'a' whose lengths sit around the padding limits
// (55/56 bytes: the length still fits / no longer fits the last block; 64: a whole block).
std::vector<Vector> knownDigests() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(57, 'a'), "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
  };
}

TEST(Sha256, KnownDigestsInOneCall) {
  for (const Vector& v : knownDigests()) {
    EXPECT_EQ(sha256Hex(v.message), v.digest) << "message length " << v.message.size();
  }
}

TEST(Sha256, KnownDigestsFedInEveryTwoPieceSplit) {
  for (const Vector& v : knownDigests()) {
    for (std::size_t cut = 0; cut <= v.message.size(); ++cut) {
      Sha256 h;
      h.update(std::string_view(v.message).substr(0, cut));
      h.update(std::string_view(v.message).substr(cut));
      ASSERT_EQ(hexOf(h.finish()), v.digest) << "length " << v.message.size() << " cut at " << cut;
    }
  }
}

TEST(Sha256, OneMillionAInOddSizedChunks) {
  constexpr std::size_t kTotal = 1'000'000;
  const std::string source(kTotal, 'a');
  const std::size_t chunkSizes[] = {1, 3, 7, 13, 31, 63, 64, 65, 127, 1000, 4099};
  Sha256 h;
  std::size_t fed = 0;
  for (std::size_t i = 0; fed < kTotal; ++i) {
    const std::size_t n = std::min(chunkSizes[i % std::size(chunkSizes)], kTotal - fed);
    h.update(std::string_view(source).substr(fed, n));
    fed += n;
  }
  EXPECT_EQ(hexOf(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, HasherStartsOverAfterFinish) {
  Sha256 h;
  h.update("something else first");
  (void)h.finish();
  h.update("abc");
  EXPECT_EQ(hexOf(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, AMovedHasherCarriesItsMessageOn) {
  Sha256 first;
  first.update("a");
  Sha256 second = std::move(first);
  second.update("bc");
  EXPECT_EQ(hexOf(second.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  first = Sha256();
  first.update("abc");
  EXPECT_EQ(hexOf(first.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      << "a moved-from hasher is usable again once assigned";
}

TEST(Sha256, DigestBytesMatchTheHexForm) {
  const Sha256::Digest d = sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_EQ(hexOf(d), sha256Hex("abc"));
}

}  // namespace
}  // namespace tavrix::platform
