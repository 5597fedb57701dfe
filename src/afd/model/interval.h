// A prediction interval [lower, upper] and the fixed-point text form that fault diagnostics use.
#pragma once

#include <string>

namespace qn::afd::model {

class Interval {
 public:
  Interval() = default;
  Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  double Lower() const { return lower_; }
  double Upper() const { return upper_; }
  // lower <= x <= upper (false for NaN bounds or x).
  bool Contains(double x) const { return lower_ <= x && x <= upper_; }
  bool Above(double x) const { return x > upper_; }
  bool Below(double x) const { return x < lower_; }
  // "(lower, upper)" with six decimals each.
  std::string String() const;

 private:
  double lower_ = 0;
  double upper_ = 0;
};

// `v` with `decimals` fixed decimals; "NaN", "+Inf" and "-Inf" for the special values.
std::string FormatFixed(double v, int decimals);

}  // namespace qn::afd::model
