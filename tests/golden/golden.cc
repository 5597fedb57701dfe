/*
 * Compares test output byte for byte with stored files, and turns binary frames into text so that
 * they can be compared the same way. A comparison either rewrites the stored file and passes, or
 * reads it and, on a mismatch, saves the whole output and returns a message with a line diff. The
 * diff splits both texts into lines and strips what they share at each end. The frame decoder
 * stands apart: it appends to the caller's string, which a test then compares. Paths and the
 * rewrite mode come from environment variables read at each call.
 */
#include "golden.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace qn::golden {
namespace {

namespace fs = std::filesystem;

// Exactly "1" turns rewriting on; unset, empty or "true" still compares.
bool Updating() {
  const char* v = std::getenv("QN_GOLDEN_UPDATE");
  return v != nullptr && std::string_view(v) == "1";
}

// The views point into `text`, which must outlive them. A final line feed adds no empty line:
// "a\nb\n" and "a\nb" both give a, b.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The differing middle of two texts, after their common first and last lines, with a little
// context; long runs are cut.
std::string Diff(std::string_view want, std::string_view got) {
  const std::vector<std::string_view> a = Lines(want), b = Lines(got);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  // Stopping at `head` keeps a line from counting in both runs. With golden x, x and output x, x,
  // x, head is 2 and tail stays 0, so the third x shows as added.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  constexpr size_t kContext = 3, kMaxShown = 40;
  std::string out = fmt::format(
      "golden has {} lines, output {}; they differ in lines {}..{} of "
      "the golden file ({}..{} of the output)\n",
      a.size(), b.size(), head + 1, a.size() - tail, head + 1, b.size() - tail);
  // The sizes are unsigned, so a plain head - kContext would wrap for a difference in the first
  // lines.
  const size_t from = head > kContext ? head - kContext : 0;
  for (size_t i = from; i < head; ++i) out += fmt::format("  {}\n", a[i]);
  // With 50 differing lines this prints 40 and then "10 more lines".
  auto side = [&](const std::vector<std::string_view>& v, char mark) {
    const size_t end = v.size() - tail;
    for (size_t i = head; i < end && i < head + kMaxShown; ++i) {
      out += fmt::format("{} {}\n", mark, v[i]);
    }
    if (end > head + kMaxShown)
      out += fmt::format("{} ... {} more lines\n", mark, end - head - kMaxShown);
  };
  side(a, '-');
  side(b, '+');
  for (size_t i = a.size() - tail; i < a.size() && i < a.size() - tail + kContext; ++i) {
    out += fmt::format("  {}\n", a[i]);
  }
  return out;
}

// Big-endian: bytes 01 02 give 258. The caller checks the bounds. The cast stops a signed char of
// 0x80 or more from filling the upper bits with ones.
uint64_t Be(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::string Printable(std::string_view b) {
  std::string out;
  for (char c : b) {
    // A space is escaped too, so a name stays one field of its line, and a backslash, so that it
    // can't be mistaken for an escape.
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(c));
    }
  }
  return out;
}

std::string Hex(std::string_view b) {
  std::string out;
  for (char c : b) out += fmt::format("{:02x}", static_cast<uint8_t>(c));
  return out;
}

}  // namespace

// Without QN_SOURCE_DIR the path depends on the working directory.
std::string TestdataDir() {
  const char* src = std::getenv("QN_SOURCE_DIR");
  return std::string(src != nullptr ? src : "../..") + "/tests/golden/testdata";
}

::testing::AssertionResult MatchesGolden(std::string_view name, const std::string& got) {
  const fs::path path = fs::path(TestdataDir()) / name;
  if (Updating()) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << got;
    return ::testing::AssertionSuccess() << "rewrote " << path.string();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return ::testing::AssertionFailure()
           << "no golden file " << path.string()
           << " (run with QN_GOLDEN_UPDATE=1 to write it from today's output)";
  }
  std::stringstream want;
  want << in.rdbuf();
  if (want.str() == got) return ::testing::AssertionSuccess();
  // The whole output, for diff -u against the golden file.
  const char* bin = std::getenv("QN_BINARY_DIR");
  const fs::path out_path = fs::path(bin != nullptr ? bin : ".") / "golden-out" / name;
  fs::create_directories(out_path.parent_path());
  std::ofstream(out_path, std::ios::binary | std::ios::trunc) << got;
  return ::testing::AssertionFailure()
         << name << " differs from its golden file.\n"
         << Diff(want.str(), got) << "Whole output: diff -u " << path.string() << " "
         << out_path.string()
         << "\nIf the change is meant, re-bless with QN_GOLDEN_UPDATE=1 and review the diff.";
}

void DumpFrames(std::string_view bytes, std::string& out) {
  size_t at = 0;
  while (at < bytes.size()) {
    const std::string_view rest = bytes.substr(at);
    if (rest.size() < 16) {
      out += fmt::format("error: {} bytes left, too few for a frame header: {}\n", rest.size(),
                         Hex(rest));
      return;
    }
    const size_t len = Be(rest, 0, 2), count = Be(rest, 2, 2);
    // A length below 16 can't hold the header, and a length of 0 would keep `at` in place forever.
    if (len < 16 || len > rest.size()) {
      out += fmt::format("error: frame length {} with {} bytes left: {}\n", len, rest.size(),
                         Hex(rest));
      return;
    }
    out += fmt::format("frame: {} bytes, {} records, host {}, second {}\n", len, count,
                       Be(rest, 4, 8), Be(rest, 12, 4));
    size_t p = 16;
    for (size_t i = 0; i < count; ++i) {
      // The first test guards the read of the name length at p + 9. With len 40 and p 16, a name
      // of 14 bytes just fits and one of 15 does not.
      if (p + 10 > len || p + 10 + static_cast<uint8_t>(rest[p + 9]) > len) {
        out += fmt::format("error: record {} runs past the frame: {}\n", i,
                           Hex(rest.substr(p, len - p)));
        // Only this frame is given up; its length was checked, so the next frame can still be
        // found.
        break;
      }
      const uint64_t bits = Be(rest, p, 8);
      const char type = rest[p + 8];
      const size_t name_len = static_cast<uint8_t>(rest[p + 9]);
      const std::string_view name = rest.substr(p + 10, name_len);
      // The hex bits tell apart values that print alike, such as different NaNs.
      out += fmt::format("  {} {} {} {:016x}\n", Printable(name), std::bit_cast<double>(bits),
                         Printable(std::string_view(&type, 1)), bits);
      p += 10 + name_len;
    }
    if (p != len)
      out += fmt::format("error: {} bytes after the records: {}\n", len - p,
                         Hex(rest.substr(p, len - p)));
    at += len;
  }
}

}  // namespace qn::golden
