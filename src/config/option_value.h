// Option values: the holders behind every option of the store. Each kind reads its text form
// (the command line, the environment, configuration files) and renders its current value in the
// same form; the texts are the agent's documented ones (durations as 1h0m0s, floats as 1e+06).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace qn::config {

// The interface of a value holder.
class OptionValue {
 public:
  virtual ~OptionValue() = default;
  // Sets the value from text; on failure returns the conversion error and leaves the value as it
  // was.
  virtual Error Set(std::string_view text) = 0;
  // The current value as text.
  virtual std::string String() const = 0;
  // Boolean options take no separate argument on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // What the value's text must be, in plain words ("an unsigned integer"), for errors that must
  // not repeat the text they failed on.
  virtual std::string Expected() const = 0;
};

// A list of strings, set from a comma-separated text that replaces the whole list.
class StringSlice : public OptionValue {
 public:
  StringSlice() = default;
  StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}  // NOLINT

  // Cuts at every comma and drops empty pieces; "empty list" when nothing is left.
  Error Set(std::string_view text) override;
  // The items joined with ",".
  std::string String() const override;
  std::string Expected() const override { return "a non-empty comma-separated list"; }

  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// One word out of a fixed set, each word mapped to an integer.
class StringChoose : public OptionValue {
 public:
  // `default_word` must be one of the words: anything else is a programming error (qn::FatalError
  // "Invalid StringChoose map default option [<word>]").
  StringChoose(std::map<std::string, int> choices, std::string default_word);

  // "value not allowed" for a word outside the set.
  Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  // "one of auto, false, true".
  std::string Expected() const override;
  // The integer of the current word.
  int Int() const;
  bool Is(std::string_view word) const { return choice_ == word; }

 private:
  std::map<std::string, int> choices_;
  std::string choice_;
};

// The agent's version text. Not an option; rendered as the text itself.
struct Version {
  std::string text;
  const std::string& String() const { return text; }
};

namespace internal {

// The holder of a plain variable: bool, integers, double, duration, string, or an enum (treated
// as its underlying integer). The variable must outlive the option store.
template <typename T>
class PlainValue : public OptionValue {
 public:
  explicit PlainValue(T* var) : var_(var) {}

  Error Set(std::string_view text) override {
    if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      U u{};
      RETURN_IF_ERROR(PlainValue<U>(&u).Set(text));
      *var_ = static_cast<T>(u);
      return OkError();
    } else if constexpr (std::is_same_v<T, bool>) {
      ASSIGN_OR_RETURN(*var_, ParseBool(text));
    } else if constexpr (std::is_same_v<T, std::string>) {
      *var_ = std::string(text);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      ASSIGN_OR_RETURN(*var_, ParseDuration(text));
    } else if constexpr (std::is_floating_point_v<T>) {
      ASSIGN_OR_RETURN(double v, ParseFloat(text));
      *var_ = static_cast<T>(v);
    } else if constexpr (std::is_signed_v<T>) {
      ASSIGN_OR_RETURN(int64_t v, ParseInt(text, 0, sizeof(T) * 8));
      *var_ = static_cast<T>(v);
    } else {
      ASSIGN_OR_RETURN(uint64_t v, ParseUint(text, 0, sizeof(T) * 8));
      *var_ = static_cast<T>(v);
    }
    return OkError();
  }

  std::string String() const override {
    if constexpr (std::is_enum_v<T>) {
      auto u = static_cast<std::underlying_type_t<T>>(*var_);
      return PlainValue<decltype(u)>(&u).String();
    } else if constexpr (std::is_same_v<T, bool>) {
      return FormatBool(*var_);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return *var_;
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return FormatDuration(*var_);
    } else if constexpr (std::is_floating_point_v<T>) {
      return FormatFloat(static_cast<double>(*var_));
    } else if constexpr (std::is_signed_v<T>) {
      return FormatInt(static_cast<int64_t>(*var_));
    } else {
      return FormatUint(static_cast<uint64_t>(*var_));
    }
  }

  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }

  std::string Expected() const override {
    if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      return PlainValue<decltype(u)>(&u).Expected();
    } else if constexpr (std::is_same_v<T, bool>) {
      return "a boolean (true or false)";
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "a text";
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      return "a duration such as 1m30s";
    } else if constexpr (std::is_floating_point_v<T>) {
      return "a number";
    } else if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 8 ? "a 64-bit integer" : "a 32-bit integer";
    } else {
      return sizeof(T) == 8 ? "a 64-bit unsigned integer" : "a 32-bit unsigned integer";
    }
  }

 private:
  T* var_;
};

template <typename T>
constexpr bool IsPlainKind() {
  if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    return std::is_integral_v<U> && !std::is_same_v<U, bool>;
  } else {
    return std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
           std::is_same_v<T, std::chrono::nanoseconds> || std::is_same_v<T, double> ||
           std::is_same_v<T, int> || std::is_same_v<T, int64_t> || std::is_same_v<T, unsigned> ||
           std::is_same_v<T, uint64_t>;
  }
}
template <typename T>
inline constexpr bool kPlainKind = IsPlainKind<T>();

}  // namespace internal
}  // namespace qn::config
