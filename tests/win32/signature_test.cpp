// ECDSA P-256 through BCrypt: the test key's genuine signature and its alterations.
#include "platform/signature.h"

#include <gtest/gtest.h>

#include "../support/signature_vectors.h"

namespace tavrix::platform {
namespace {

TEST(Win32SignatureTest, AcceptsOnlyTheGenuineSignature) {
  for (const testing::SignatureCase& c : testing::signatureCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifySignature(c.key, c.message, c.signature), c.valid);
  }
}

}  // namespace
}  // namespace tavrix::platform
