// A diagnostic rendering of structured values for log lines (records, maps, lists, references
// and scalars), in the notation the agent's logs use for its records.
//
// A record takes part by naming itself and listing its fields:
//   struct Identity {
//     static constexpr std::string_view kPrettyTypeName = "aws.Identity";
//     template <typename F> void PrettyFields(F&& field) const {
//       field("Region", Region);
//       field("token", runtime::SourceForm(token));  // a private field: source-like notation
//     }
//     std::string Region, token;
//   };
// A record with a `std::string String() const` has a text form, used when text form is on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"

namespace qn::runtime {

// Marks a value to be rendered in the source-like notation only (a field that cannot be read
// from outside its record).
template <typename T>
struct SourceFormOf {
  const T& value;
};
template <typename T>
SourceFormOf<T> SourceForm(const T& v) {
  return {v};
}

namespace pretty_internal {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsSourceForm : std::false_type {};
template <typename T>
struct IsSourceForm<SourceFormOf<T>> : std::true_type {};

template <typename T>
concept Record = requires {
  T::kPrettyTypeName;
};

template <typename T>
concept HasText = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// Raw pointers, unique_ptr, shared_ptr and optional: "nil" or the target.
template <typename T>
struct Ref : std::false_type {};
template <typename T>
struct Ref<T*> : std::true_type {
  using Target = T;
};
template <typename T, typename D>
struct Ref<std::unique_ptr<T, D>> : std::true_type {
  using Target = T;
};
template <typename T>
struct Ref<std::shared_ptr<T>> : std::true_type {
  using Target = T;
};
template <typename T>
struct Ref<std::optional<T>> : std::true_type {
  using Target = T;
};

template <typename T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_integral_v<U>) {
    std::string name = std::is_signed_v<U> ? "int" : "uint";
    if constexpr (sizeof(U) == 1) return name + "8";
    if constexpr (sizeof(U) == 2) return name + "16";
    if constexpr (std::is_same_v<U, int> || std::is_same_v<U, unsigned>) return name;
    if constexpr (sizeof(U) == 4) return name + "32";
    return name + "64";
  } else if constexpr (Record<U>) {
    return std::string(U::kPrettyTypeName);
  } else if constexpr (IsVector<U>::value) {
    return "[]" + TypeName<typename U::value_type>();
  } else if constexpr (IsMap<U>::value) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (Ref<U>::value) {
    return "*" + TypeName<typename Ref<U>::Target>();
  } else {
    return "?";
  }
}

// The key's plain text, for sorting and showing map keys.
template <typename K>
std::string KeyText(const K& k) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(k));
  } else if constexpr (std::is_same_v<K, bool>) {
    return k ? "true" : "false";
  } else if constexpr (std::is_integral_v<K>) {
    return std::to_string(k);
  } else if constexpr (std::is_floating_point_v<K>) {
    return FormatFloat(static_cast<double>(k));
  } else {
    return "?";
  }
}

template <typename T>
std::string Source(const T& v);

// The entries of a map, sorted by the text of their keys.
template <typename M>
std::vector<std::pair<std::string, const typename M::mapped_type*>> SortedEntries(const M& m) {
  std::vector<std::pair<std::string, const typename M::mapped_type*>> out;
  for (const auto& [k, v] : m) out.emplace_back(KeyText(k), &v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The source-like notation: strings quoted, records as Type{Field:value, ...}.
template <typename T>
std::string Source(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsSourceForm<U>::value) {
    return Source(v.value);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Quote(std::string_view(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_integral_v<U>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return FormatFloat(static_cast<double>(v));
  } else if constexpr (Record<U>) {
    std::string out = TypeName<U>() + "{";
    bool first = true;
    v.PrettyFields([&](std::string_view name, const auto& field) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ":";
      out += Source(field);
    });
    return out + "}";
  } else if constexpr (IsVector<U>::value) {
    std::string out = TypeName<U>() + "{";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ", ";
      out += Source(v[i]);
    }
    return out + "}";
  } else if constexpr (IsMap<U>::value) {
    std::string out = TypeName<U>() + "{";
    bool first = true;
    for (const auto& [k, item] : SortedEntries(v)) {
      if (!first) out += ", ";
      first = false;
      out += Source(k);
      out += ":";
      out += Source(*item);
    }
    return out + "}";
  } else if constexpr (Ref<U>::value) {
    if (!v) return "(" + TypeName<U>() + ")(nil)";
    return "&" + Source(*v);
  } else {
    static_assert(sizeof(U) == 0, "prettyPrint: type not supported");
  }
}

struct Layout {
  bool multiline;
  bool text_form;
  std::string indent;
};

// Opening and separator for one nesting level; `inner` receives the indent of the items.
inline void Separators(const Layout& l, Layout& inner, std::string& open, std::string& sep) {
  inner = l;
  if (l.multiline) {
    inner.indent = l.indent + "  ";
    open = "{\n" + inner.indent;
    sep = ",\n" + inner.indent;
  } else {
    open = "{";
    sep = ", ";
  }
}

template <typename T>
std::string Render(const Layout& l, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsMap<U>::value) {
    Layout inner;
    std::string open, sep;
    Separators(l, inner, open, sep);
    std::string out = TypeName<U>() + open;
    bool first = true;
    for (const auto& [k, item] : SortedEntries(v)) {
      if (!first) out += sep;
      first = false;
      out += "\"" + k + "\": " + Render(inner, *item);
    }
    return out + "}";
  } else if constexpr (Ref<U>::value) {
    if (!v) return "nil";
    return "&" + Render(l, *v);
  } else if constexpr (IsVector<U>::value) {
    Layout inner;
    std::string open, sep;
    Separators(l, inner, open, sep);
    std::string out = TypeName<U>() + open;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += sep;
      out += Render(inner, v[i]);
    }
    return out + "}";
  } else if constexpr (Record<U>) {
    Layout inner;
    std::string open, sep;
    Separators(l, inner, open, sep);
    std::string out = TypeName<U>() + open;
    if constexpr (HasText<U>) {
      if (l.text_form) {
        std::string text = v.String();
        if (!l.multiline) {
          for (char& c : text) {
            if (c == '\n') c = ' ';
          }
        }
        return out + Quote(text) + "}";
      }
    }
    bool first = true;
    v.PrettyFields([&](std::string_view name, const auto& field) {
      if (!first) out += sep;
      first = false;
      out += name;
      out += ": ";
      out += Render(inner, field);
    });
    return out + "}";
  } else {
    return Source(v);
  }
}

}  // namespace pretty_internal

// Renders `v`: with `multiline` off items follow "{" separated by ", "; with it on each item
// starts a new line indented two blanks deeper than `indent`. The closing is always "}". With
// `text_form` on, a record that has a String() is shown by that text, quoted.
template <typename T>
std::string prettyPrint(bool multiline, bool text_form, std::string_view indent, const T& v) {
  return pretty_internal::Render(pretty_internal::Layout{multiline, text_form, std::string(indent)},
                                 v);
}

}  // namespace qn::runtime
