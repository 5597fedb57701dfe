#include "core/ident/ident.h"

#include <gtest/gtest.h>

namespace qn::ident {
namespace {

// Expected values are the leading 8 bytes of the well-known MD5 digests of these texts.
TEST(IDFromString, FirstEightDigestBytesBigEndian) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ULL);     // d41d8cd98f00b204e9800998ecf8427e
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ULL);  // 900150983cd24fb0d6963f7d28e17f72
  EXPECT_EQ(IDFromString("The quick brown fox jumps over the lazy dog"),
            0x9e107d9d372bb682ULL);  // 9e107d9d372bb6826bd81d3542a419d6
}

TEST(IDFromString, StableAndDistinct) {
  EXPECT_EQ(IDFromString("token:42"), IDFromString("token:42"));
  EXPECT_NE(IDFromString("token:42"), IDFromString("token:43"));
}

}  // namespace
}  // namespace qn::ident
