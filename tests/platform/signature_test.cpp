// ECDSA P-256 through OpenSSL on the simulated host: the test key's genuine signature and its
// alterations (the same cases the Windows layer's test checks through BCrypt).
#include "platform/signature.h"

#include <gtest/gtest.h>

#include "support/signature_vectors.h"

namespace tavrix::platform {
namespace {

TEST(SignatureTest, AcceptsOnlyTheGenuineSignature) {
  for (const testing::SignatureCase& c : testing::signatureCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifySignature(c.key, c.message, c.signature), c.valid);
  }
}

}  // namespace
}  // namespace tavrix::platform
