// Random identifiers from the system's cryptographic random source (event "uuid" values).
#pragma once

#include <cstddef>
#include <string>

namespace qn::uuid {

// `n` random bytes (16 by default) as 2n lower-case hexadecimal characters.
std::string Rand(std::size_t n = 16);

}  // namespace qn::uuid
