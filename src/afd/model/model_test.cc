#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "afd/model/ewma.h"
#include "afd/model/interval.h"
#include "afd/model/optimizer.h"

namespace qn::afd::model {
namespace {

TEST(IntervalTest, BoundsAndText) {
  Interval i(2, 5);
  EXPECT_TRUE(i.Contains(2));
  EXPECT_TRUE(i.Contains(5));
  EXPECT_FALSE(i.Contains(5.5));
  EXPECT_TRUE(i.Above(5.5));
  EXPECT_FALSE(i.Above(5));
  EXPECT_TRUE(i.Below(1.9));
  EXPECT_FALSE(i.Below(2));
  EXPECT_EQ(i.String(), "(2.000000, 5.000000)");
  Interval unknown(NAN, NAN);
  EXPECT_FALSE(unknown.Contains(1));
  EXPECT_EQ(unknown.String(), "(NaN, NaN)");
  EXPECT_EQ(Interval(-INFINITY, INFINITY).String(), "(-Inf, +Inf)");
}

// The update rule step by step: values fed, then the state and the next interval.
TEST(EwmaModelTest, UpdateRule) {
  struct Case {
    std::string name;
    double alpha, beta, decay, mult;
    std::vector<double> values;
    std::string state;     // String() after the values
    std::string interval;  // PredictionInterval() after the values
    double square_error;
  };
  const std::vector<Case> cases = {
      {"fresh",
       0.5,
       0,
       0.1,
       2,
       {},
       "(a=0.5000, b=0.0000, m=2.0000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}",
       "(NaN, NaN)",
       NAN},
      {"first value sets the level",
       0.5,
       0,
       0.1,
       2,
       {10},
       "(a=0.5000, b=0.0000, m=2.0000){l=10.0000 t=NaN e=(NaN, NaN) c=0.0000}",
       "(NaN, NaN)",
       NAN},
      {"second value: errors, level and trend",
       0.5,
       0,
       0.1,
       2,
       {10, 12},
       "(a=0.5000, b=0.0000, m=2.0000){l=11.0000 t=0.0000 e=(4.0000, 4.0000) c=0.0000}",
       "(7.000000, 15.000000)",
       8},
      {"a covered value above the forecast",
       0.5,
       0,
       0.1,
       2,
       {10, 12, 14},
       "(a=0.5000, b=0.0000, m=2.0000){l=12.5000 t=0.0000 e=(4.0000, 4.5000) c=0.6667}",
       "(8.000000, 19.000000)",
       8.5},
      {"a value below the forecast outside the interval",
       0.5,
       0,
       0.1,
       2,
       {10, 12, 14, 0},
       "(a=0.5000, b=0.0000, m=2.0000){l=6.2500 t=0.0000 e=(19.2250, 4.5000) c=0.2857}",
       "(-4.000000, 13.000000)",
       23.725},
      {"trend",
       0.5,
       0.5,
       0.1,
       2,
       {10, 12, 14},
       "(a=0.5000, b=0.5000, m=2.0000){l=12.7500 t=1.1250 e=(4.0000, 4.2250) c=0.6667}",
       "(9.000000, 20.000000)",
       8.225},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ewma::Model m(c.alpha, c.beta, c.decay, c.mult);
    for (double v : c.values) m.Update(v);
    EXPECT_EQ(m.String(), c.state);
    EXPECT_EQ(m.PredictionInterval().String(), c.interval);
    if (std::isnan(c.square_error)) {
      EXPECT_TRUE(std::isnan(m.SquareError()));
    } else {
      EXPECT_DOUBLE_EQ(m.SquareError(), c.square_error);
    }
  }
}

TEST(EwmaModelTest, WorkedExampleTenThenTwelve) {
  ewma::Model m(0.5, 0, 0.03686635944700463, 3);
  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  m.Update(12);
  EXPECT_EQ(m.Mean(), 11);
  EXPECT_EQ(m.SquareError(), 8);  // both errors are 4
  EXPECT_EQ(m.Coverage(), 0);
}

// The coverage is a share of the values scored so far, not of a long memory that starts at 0:
// a slow model whose intervals covered all but its first scored value (scored before its
// trend was known) has a coverage near 1 after thirty values, not near 30 x alpha.
TEST(EwmaModelTest, CoverageIsCorrectedForItsStartAtZero) {
  for (double alpha : {0.0002, 0.001, 0.01, 0.3}) {
    SCOPED_TRACE(alpha);
    ewma::Model m(alpha, 0, 0.03686635944700463, 3);
    m.Update(10);
    m.Update(12);  // scored, never covered: the bounds are not known yet
    EXPECT_EQ(m.Coverage(), 0);
    for (int k = 2; k <= 30; ++k) {
      m.Update(11);
      // k values scored, the last k - 1 covered, weighted by the model's smoothing.
      const double want = (1 - std::pow(1 - alpha, k - 1)) / (1 - std::pow(1 - alpha, k));
      EXPECT_NEAR(m.Coverage(), want, 1e-12) << k;
    }
    EXPECT_GT(m.Coverage(), 0.96);
    EXPECT_NE(m.String().find(" c=" + FormatFixed(m.Coverage(), 4) + "}"), std::string::npos)
        << m.String();
  }
}

std::vector<std::unique_ptr<Model>> Bank(std::initializer_list<double> alphas) {
  std::vector<std::unique_ptr<Model>> bank;
  for (double a : alphas) bank.push_back(std::make_unique<ewma::Model>(a, 0, 0.1, 3));
  return bank;
}

TEST(OptimizerTest, WarmsUpForThirtyValues) {
  Optimizer o(0.1, Bank({0.5}));
  for (int i = 0; i < 30; ++i) o.Update(10);
  Result<const Model*> r = o.Select();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "optimizer: warming up");
  o.Update(10);
  r = o.Select();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, o.models()[0].get());
}

TEST(OptimizerTest, NoModelAboveTheCoverageThreshold) {
  // A coverage can reach 1 only in the limit, so a threshold of 1 keeps no model.
  Optimizer o(1, Bank({0.5, 0.2}));
  for (int i = 0; i < 100; ++i) o.Update(10);
  Result<const Model*> r = o.Select();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "optimizer: all models unsuitable");
}

TEST(OptimizerTest, SmallestErrorWinsAndTiesGoToTheEarlierModel) {
  // Equal models: equal errors, the first in bank order is chosen.
  Optimizer ties(0.1, Bank({0.3, 0.3, 0.3}));
  for (int i = 0; i < 40; ++i) ties.Update(10 + i % 3);
  ASSERT_TRUE(ties.Select().ok());
  EXPECT_EQ(*ties.Select(), ties.models()[0].get());

  // A series that jumps between two levels: the models differ in error and the one with the
  // smallest is chosen, wherever it sits in the bank.
  Optimizer o(0.1, Bank({0.9, 0.5, 0.05}));
  for (int i = 0; i < 200; ++i) o.Update(i % 2 == 0 ? 10 : 30);
  Result<const Model*> r = o.Select();
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Model* best = nullptr;
  for (const auto& m : o.models()) {
    if (m->Coverage() > 0.1 && (best == nullptr || m->SquareError() < best->SquareError())) {
      best = m.get();
    }
  }
  EXPECT_EQ(*r, best);
  EXPECT_NE(*r, o.models()[0].get()) << "the errors differ, so the order alone must not decide";
}

}  // namespace
}  // namespace qn::afd::model
