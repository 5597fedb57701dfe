// Stable numeric identifiers derived from names: the same text always gives the same number,
// on every host and in every agent of the family.
#pragma once

#include <cstdint>
#include <string_view>

namespace qn::ident {

// The first 8 bytes of the MD5 digest of `text`, read as a big-endian unsigned number.
uint64_t IDFromString(std::string_view text);

}  // namespace qn::ident
