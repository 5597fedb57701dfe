/*
 * Parses an XML document into a tree of Elements in one forward pass, and looks values up in that
 * tree. Document skips the prolog and hands over to element, which calls itself for each nested
 * tag; all of them advance the shared position pos_, which also locates errors. The first error
 * stops the parse and no partial tree is returned. The lookup methods of Element then walk the
 * finished tree without changing it.
 */
#include "cloud/aws/xml.h"

#include <fmt/format.h>

namespace qn::aws::xml {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view doc) : s_(doc) {}

  // A document of exactly kMaxDocument bytes is still accepted. Reading stops at the root's end
  // tag, so whatever follows it is not examined.
  Result<Element> Document() {
    if (s_.size() > kMaxDocument) return Error("xml: document too large");
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    // Prolog: declarations, comments, processing instructions, blanks.
    while (true) {
      skipBlanks();
      if (startsWith("<?")) {
        if (!skipPast("?>")) return fail("unterminated declaration");
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return fail("unterminated comment");
      } else if (startsWith("<!")) {
        if (!skipPast(">")) return fail("unterminated declaration");
      } else {
        break;
      }
    }
    if (!startsWith("<")) return fail("no root element");
    Element root;
    if (Error e = element(root, 1); !e.ok()) return e;
    return root;
  }

 private:
  Error fail(std::string_view what) const {
    return Error(fmt::format("xml: {} at byte {}", what, pos_));
  }
  bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  // On failure pos_ stays put, so the error names the byte where the unterminated construct
  // begins.
  bool skipPast(std::string_view p) {
    size_t at = s_.find(p, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + p.size();
    return true;
  }
  void skipBlanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }
  static bool nameChar(char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '/' && c != '>' && c != '=' &&
           c != '<';
  }

  // At "<name ...>": reads the element and everything inside it.
  Error element(Element& out, int depth) {
    // The root is depth 1, so 32 levels pass and the 33rd fails. This bounds the recursion and
    // with it the stack that a document can use.
    if (depth > kMaxDepth) return fail("nesting too deep");
    ++pos_;  // '<'
    size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    if (pos_ == start) return fail("element without a name");
    // qname keeps the prefix for the comparison with the end tag, while out.name drops it: "<a:b>"
    // is stored as "b" but must be closed by "</a:b>".
    std::string_view qname = s_.substr(start, pos_ - start);
    size_t colon = qname.find(':');
    out.name = std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
    // Attributes: skipped, quotes respected.
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated start tag");
      char c = s_[pos_];
      // A quoted value is jumped over as a whole, so a ">" or "/>" inside it does not end the tag.
      if (c == '"' || c == '\'') {
        size_t end = s_.find(c, pos_ + 1);
        if (end == std::string_view::npos) return fail("unterminated attribute");
        pos_ = end + 1;
      } else if (c == '/' && startsWith("/>")) {
        pos_ += 2;
        // An empty-element tag has no content and no end tag, so the element is complete here.
        return Error();
      } else if (c == '>') {
        ++pos_;
        break;
      } else {
        ++pos_;
      }
    }
    // Content.
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated element");
      if (startsWith("</")) {
        pos_ += 2;
        size_t name_start = pos_;
        while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
        if (s_.substr(name_start, pos_ - name_start) != qname) return fail("mismatched end tag");
        skipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != '>') return fail("unterminated end tag");
        ++pos_;
        return Error();
      }
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return fail("unterminated comment");
      } else if (startsWith("<![CDATA[")) {
        size_t from = pos_ + 9;
        if (!skipPast("]]>")) return fail("unterminated CDATA");
        // pos_ is now past "]]>". For "<![CDATA[ab]]>" at byte 0, from is 9 and pos_ is 14, which
        // leaves 2 bytes. They are copied raw, without decoding references.
        out.text.append(s_.substr(from, pos_ - 3 - from));
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return fail("unterminated processing instruction");
      } else if (startsWith("<")) {
        out.children.emplace_back();
        // The reference to the new child stays valid during the call, because the recursion grows
        // the child's own vector and not this one.
        if (Error e = element(out.children.back(), depth + 1); !e.ok()) return e;
      } else if (s_[pos_] == '&') {
        if (Error e = reference(out.text); !e.ok()) return e;
      } else {
        size_t end = s_.find_first_of("<&", pos_);
        if (end == std::string_view::npos) end = s_.size();
        // Text before, between and after child elements is all joined into one string, blanks and
        // line breaks included.
        out.text.append(s_.substr(pos_, end - pos_));
        pos_ = end;
      }
    }
  }

  Error reference(std::string& out) {
    size_t end = s_.find(';', pos_);
    // The distance counts the "&", so at most 11 characters may stand before the ";". A stray "&"
    // is thus refused instead of swallowing text up to some distant ";".
    if (end == std::string_view::npos || end - pos_ > 12) return fail("bad character reference");
    std::string_view ref = s_.substr(pos_ + 1, end - pos_ - 1);
    // The position moves on before the name is decoded, so the errors below give the byte after
    // the ";".
    pos_ = end + 1;
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() >= 2 && ref[0] == '#') {
      uint32_t cp = 0;
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return fail("bad character reference");
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          d = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          d = c - 'A' + 10;
        } else {
          return fail("bad character reference");
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Checking after every digit keeps cp from overflowing: at most 0x10FFFF goes into the
        // next step, and 16 times that plus 15 fits in 32 bits.
        if (cp > 0x10FFFF) return fail("bad character reference");
      }
      appendUtf8(out, cp);
    } else {
      return fail("unknown entity");
    }
    return Error();
  }

  // The lead byte carries the top bits and each following byte six more. For example, "&#8364;" is
  // 0x20AC and becomes E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

const Element* Element::Child(std::string_view child) const {
  for (const Element& c : children) {
    if (c.name == child) return &c;
  }
  return nullptr;
}

// Follows the first match at each level and does not go back: if the first "b" has no "c", the
// result is null even when a second "b" has one. An empty list gives the element itself.
const Element* Element::Path(std::initializer_list<std::string_view> names) const {
  const Element* at = this;
  for (std::string_view n : names) {
    at = at->Child(n);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string Element::Text(std::initializer_list<std::string_view> names) const {
  const Element* e = Path(names);
  return e != nullptr ? e->text : std::string();
}

// The pointers refer into this element's children, so they are valid only while it lives and that
// vector is unchanged.
std::vector<const Element*> Element::Children(std::string_view child) const {
  std::vector<const Element*> out;
  for (const Element& c : children) {
    if (c.name == child) out.push_back(&c);
  }
  return out;
}

Result<Element> Parse(std::string_view doc) { return Parser(doc).Document(); }

}  // namespace qn::aws::xml
