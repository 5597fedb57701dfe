/*
 * Turns a peer's bytes into JSON, times and bounded text, and wall-clock times back into text. The
 * functions share no state, so threads may call them at the same time. Times go out in whole
 * seconds of UTC and come in with a fraction and a zone, which ParseRFC3339 folds into one UTC
 * time point.
 */
#include "cloud/gcp/http_util.h"

#include <ctime>

#include <fmt/format.h>

#include "base/json_input.h"

namespace qn::cloud::gcp {

Result<nlohmann::json> ParseBoundedJSON(const xnet::Response& r, std::string_view where) {
  // Checked before parsing, so that a cut answer is reported as too large and not as a syntax
  // error at the point of the cut.
  if (r.body_length > r.body.size()) {
    return Error(fmt::format("answer of {} larger than {} bytes", where, r.body.size()));
  }
  Result<nlohmann::json> j = ParseJsonInput(r.body);
  if (!j.ok()) return j.error().Wrap(fmt::format("answer of {}", where));
  return j;
}

std::string ShortText(std::string_view s) {
  std::string out(s.substr(0, 200));
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // blanked too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string FormatRFC3339(task::WallTime t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Reads the fixed columns first, then the optional fraction, then the zone.
// "2024-01-01T01:00:00.5+01:00" gives an offset of 3600 and 500000000 nanoseconds, hence half a
// second past midnight UTC.
Result<task::WallTime> ParseRFC3339(std::string_view s) {
  const Error bad("invalid RFC 3339 time");
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, mon, day, hour, min, sec;
  // Nineteen characters of date and time plus at least one for the zone; this also makes s[19]
  // readable below.
  if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, mon) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, min) || s[16] != ':' || !digits(17, 2, sec)) {
    return bad;
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad;
  // Our wall-clock time points count nanoseconds in 64 bits: years 1678 to 2261.
  if (year < 1678 || year > 2261) return bad;
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, not rounded.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad;
    // Scales a short fraction up: ".25" leaves 25 with n = 2, and seven multiplications make it
    // 250000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    // UTC
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om) || oh > 23 || om > 59) return bad;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A zone ahead of UTC has a positive offset, so it is subtracted.
  const std::time_t secs = ::timegm(&tm) - offset;
  return task::WallTime(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<task::WallTime::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace qn::cloud::gcp
