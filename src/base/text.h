// Text forms shared by the whole agent: quoting, durations, numbers and booleans, written and
// read exactly as the agent's peers, files and logs expect them (Go-compatible forms, so that
// "%q", durations like "1m30s" and floats like "1e-05" are byte-identical to what users know).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn {

// A double-quoted, escaped form of `s`: \a \b \f \n \r \t \v \\ \" for those characters, \xNN for
// bytes that are not valid UTF-8 and for ASCII controls, \uNNNN / \UNNNNNNNN for other
// non-printable runes; printable UTF-8 is kept as is.
std::string Quote(std::string_view s);

// Whether `s` holds a C0 control byte (0x00 to 0x1f, tab, CR and LF included) or DEL.
bool HasControlCharacters(std::string_view s);

// `s` cut at every `sep`, empty pieces kept ("a,,b" gives "a", "", "b"; "" gives one empty piece).
// The pieces point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Parses a duration such as "300ms", "-1.5h" or "2h45m". Units: "ns", "us" (or "µs"), "ms", "s",
// "m", "h". "0" needs no unit. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Formats a duration as "72h3m0.5s", "1.5s", "100ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The shortest text that reads back to exactly `v`; exponent form ("1e-05", "1.234567e+06") when
// the decimal exponent is below -4 or at least 6. "+Inf", "-Inf", "NaN" for the special values.
std::string FormatFloat(double v);

// Parses a decimal (or 0x hexadecimal with a p exponent) floating-point number, or "Inf",
// "+Inf", "-Inf", "infinity", "NaN" in any case. Error texts:
// `strconv.ParseFloat: parsing "x": invalid syntax` and `...: value out of range`.
Result<double> ParseFloat(std::string_view s);

// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
// Error: `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view s);
inline std::string FormatBool(bool b) { return b ? "true" : "false"; }

// Parses an integer in `base` (2 to 36); base 0 reads the prefix: "0x"/"0X" hexadecimal,
// "0b"/"0B" binary, "0o"/"0O" or a leading "0" octal, decimal otherwise, and allows "_" between
// digits. `bit_size` (1 to 64) bounds the range. ParseInt takes an optional sign.
// Errors: `strconv.ParseInt: parsing "x": invalid syntax` and `...: value out of range`
// (ParseUint for the unsigned form).
Result<int64_t> ParseInt(std::string_view s, int base = 0, int bit_size = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 0, int bit_size = 64);
std::string FormatInt(int64_t v);
std::string FormatUint(uint64_t v);

// Whether an error of ParseInt, ParseUint or ParseFloat is a range error (rather than syntax).
bool IsRangeError(const Error& e);

}  // namespace qn
