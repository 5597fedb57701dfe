#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace qn::uuid {
namespace {

TEST(Rand, LowerCaseHexOfRequestedLength) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{100}}) {
    std::string s = n == 16 ? Rand() : Rand(n);
    ASSERT_EQ(s.size(), 2 * n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST(Rand, DoesNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Rand()).second);
}

}  // namespace
}  // namespace qn::uuid
