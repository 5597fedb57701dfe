/*
 * Turns slot names into label names by replacing bytes, and measures UTF-8 sequences by decoding
 * the first one and checking its code point.
 */
#include "outputs/labels.h"

#include <cstdint>

namespace qn::outputs {
namespace {

bool LabelNameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (!first && c >= '0' && c <= '9');
}

}  // namespace

std::string LabelName(std::string_view slot) {
  // A bare "*" ends up empty and falls back to "slot".
  if (slot.ends_with('*')) slot.remove_suffix(1);
  std::string name(slot.empty() ? std::string_view("slot") : slot);
  for (size_t i = 0; i < name.size(); ++i) {
    // A digit is refused only in front: "5xx" becomes "_xx".
    if (!LabelNameChar(name[i], i == 0)) name[i] = '_';
  }
  if (name.starts_with("__")) name.insert(0, "x");
  if (name == "host_id") name = "exported_host_id";
  return name;
}

size_t Utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, an overlong form, and ED
  // A0 80 to D800, a surrogate.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace qn::outputs
