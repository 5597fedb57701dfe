/*
 * Encodes a Json tree as text by recursion. EncodeJSON starts an empty string and AppendJSON picks
 * a branch by value type, calling itself for array elements and object members. Strings and keys
 * go through AppendJSONString, floats through AppendJSONFloat. All of them append to the same
 * output, so an error deep in the tree leaves partial text behind, which EncodeJSON drops by
 * returning the error instead.
 */
#include "api/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace qn::api {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t cp) {
  out.append("\\u");
  out.push_back(kHex[(cp >> 12) & 0xf]);
  out.push_back(kHex[(cp >> 8) & 0xf]);
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes there are not
// valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes first, so a sequence cut off at the end of `s` is invalid and nothing
  // past the end is read.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char c = b(i);
  // Begins at 0xc2 because 0xc0 and 0xc1 could only start overlong forms of ASCII. Example: c3 bc
  // gives (3 << 6) | 0x3c = 0xfc.
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(i + 1)) return 0;
    cp = (uint32_t(c & 0x1f) << 6) | (b(i + 1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    cp = (uint32_t(c & 0x0f) << 12) | (uint32_t(b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    // The lead byte alone does not exclude these: ed a0 80 decodes to 0xd800, a surrogate.
    if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    cp = (uint32_t(c & 0x07) << 18) | (uint32_t(b(i + 1) & 0x3f) << 12) |
         (uint32_t(b(i + 2) & 0x3f) << 6) | (b(i + 3) & 0x3f);
    // Likewise f4 90 80 80 would be 0x110000, just past the last code point.
    if (cp < 0x10000 || cp > 0x10ffff) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  // Text that needs no change is copied in runs. s[start, i) is the run not yet written; each
  // escape flushes it first and then moves `start` past the bytes it replaced.
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // other control characters and the HTML-sensitive <, >, &
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      flush();
      // Just one byte is skipped, so every byte of a bad sequence gets its own replacement: ed a0
      // 80 yields three.
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Valid in JSON, but line terminators in older JavaScript string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      AppendUnicodeEscape(out, cp);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void AppendJSONFloat(std::string& out, double f) {
  // Large enough for both notations: fixed is used only below 1e21, which means at most 21 digits
  // before the point.
  char buf[64];
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, so 0 is written "0" and negative zero "-0".
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // Two-digit negative exponents lose their leading zero: e-07 becomes e-7.
    size_t n = text.size();
    // e-10 fails the '0' test and e-100 the 'e' test, so both are kept whole.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

Error AppendJSON(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return Error();
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return Error();
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<int64_t>()));
      return Error();
    // Kept apart from the signed case so that values above the int64_t maximum keep their digits.
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<uint64_t>()));
      return Error();
    case Json::value_t::number_float: {
      double f = v.get<double>();
      if (std::isnan(f)) return Error("json: unsupported value: NaN");
      if (std::isinf(f))
        return Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      AppendJSONFloat(out, f);
      return Error();
    }
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return Error();
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        RETURN_IF_ERROR(AppendJSON(out, e));
      }
      out.push_back(']');
      return Error();
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, key);
        out.push_back(':');
        RETURN_IF_ERROR(AppendJSON(out, e));
      }
      out.push_back('}');
      return Error();
    }
    case Json::value_t::binary:
      return Error("json: unsupported type: binary");
  }
  // Each case above returns, so only a type outside the enumeration gets here.
  return Error("json: unsupported type");
}

Result<std::string> EncodeJSON(const Json& v) {
  std::string out;
  RETURN_IF_ERROR(AppendJSON(out, v));
  return out;
}

}  // namespace qn::api
