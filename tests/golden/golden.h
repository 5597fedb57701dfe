// Golden files: outputs that users, files and peers see, taken from today's agent and compared
// byte for byte. A deliberate change of such an output is re-blessed by running the tests with
// QN_GOLDEN_UPDATE=1, which rewrites the files under tests/golden/testdata/; the diff then shows
// in review what changed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qn::golden {

// The folder of the golden files and fixtures (tests/golden/testdata in the source tree).
std::string TestdataDir();

// Compares `got` with the golden file `name` (below TestdataDir()). With QN_GOLDEN_UPDATE=1 the
// file is rewritten instead and the comparison passes. On a mismatch the message shows the
// lines that differ (the first and last differing runs, with context) and where the whole new
// output was written, for a `diff -u` of one against the other.
::testing::AssertionResult MatchesGolden(std::string_view name, const std::string& got);

// A readable, lossless text form of aggregator binary frames: one header line per frame (its
// length, record count, host and second) and one line per record (name, value, type letter and
// the value's bits in hex), in wire order. Bytes that do not form whole frames are shown as an
// error line with their hex. Bytes of a name outside printable ASCII are shown as \xNN.
void DumpFrames(std::string_view bytes, std::string& out);

}  // namespace qn::golden
