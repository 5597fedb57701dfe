// Expected failures as values: Error (a text, or none) and Result<T> (a value or an Error).
// Texts are the system's own and reach logs and peers verbatim.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qn {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // An error with the given text. An empty text is still an error.
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

  // Wraps this error's text as "<context>: <text>"; an ok error stays ok.
  Error Wrap(std::string_view context) const {
    if (ok()) return *this;
    std::string m(context);
    m += ": ";
    m += message_;
    return Error(std::move(m));
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  std::string message_;
  bool failed_ = false;
};

inline Error OkError() { return Error(); }

// A value or an error. Constructed implicitly from either.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kOk;
    return ok() ? kOk : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qn

#define QN_CONCAT_INNER_(a, b) a##b
#define QN_CONCAT_(a, b) QN_CONCAT_INNER_(a, b)

// Returns the Error of `expr` (an Error) from the enclosing function when it failed.
#define RETURN_IF_ERROR(expr)          \
  do {                                 \
    ::qn::Error qn_err_ = (expr);      \
    if (!qn_err_.ok()) return qn_err_; \
  } while (0)

// `lhs = value of expr` (a Result<T>), or returns its Error from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, expr)                                                      \
  auto QN_CONCAT_(qn_res_, __LINE__) = (expr);                                           \
  if (!QN_CONCAT_(qn_res_, __LINE__).ok()) return QN_CONCAT_(qn_res_, __LINE__).error(); \
  lhs = std::move(QN_CONCAT_(qn_res_, __LINE__)).value()
