/*
 * Checks the cleaning and comparison functions directly, then drives a whole syncer with a fake
 * subscriber and a recorder in place of the API. The fixture tests put tag sets on source queues,
 * send ticks by hand and examine what the recorder caught. Because the syncer works on its own
 * tasks, they tick repeatedly until a push count is reached, or for a while to see that it does
 * not move.
 */
#include "tags/syncer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "eventually.h"
#include "fake_subscriber.h"

namespace qn::api {
// This and PrintTo sit in the namespace of Tag so that argument-dependent lookup finds them from
// inside gtest's templates.
inline bool operator==(const Tag& a, const Tag& b) { return a.Key == b.Key && a.Value == b.Value; }
inline void PrintTo(const Tag& t, std::ostream* os) {
  *os << "{" << t.Key << " " << t.Value << "}";
}
}  // namespace qn::api

namespace qn::tags {
namespace {

using namespace std::chrono_literals;
using qn::testing::Eventually;

api::Tag T(std::string k, std::string v) { return api::Tag{std::move(k), std::move(v)}; }

TEST(CleanupTest, CharactersKeysAndGreatestValue) {
  // The two bytes C3 A9 give one underscore and the lone 0xFF another; the empty key vanishes,
  // while the blank one becomes an underscore and stays.
  auto got = cleanupTagNameValue({T("env", "prod"), T("env", "dev"), T(" ", "x"), T("", "y"),
                                  T("caf\xC3\xA9", "a b"), T("k", "\xFF")});
  std::vector<api::Tag> want = {T("_", "x"), T("caf_", "a_b"), T("env", "prod"), T("k", "_")};
  EXPECT_EQ(got, want);
}

TEST(CleanupTest, EqualPayloadIgnoresOrderAndRemovals) {
  api::TagsPayload a{std::vector<api::Tag>{T("a", "1"), T("b", "2")}, std::nullopt};
  api::TagsPayload b{std::vector<api::Tag>{T("b", "2"), T("a", "1")},
                     std::vector<std::string>{"*"}};
  api::TagsPayload c{std::vector<api::Tag>{T("a", "1"), T("b", "3")}, std::nullopt};
  api::TagsPayload d{std::vector<api::Tag>{T("a", "1")}, std::nullopt};
  EXPECT_TRUE(equalTagPayload(a, b));
  EXPECT_FALSE(equalTagPayload(a, c));
  EXPECT_FALSE(equalTagPayload(a, d));
  EXPECT_TRUE(equalTagPayload(api::TagsPayload{}, api::TagsPayload{std::vector<api::Tag>{}, {}}));
}

// Records every push; answers with `status`.
struct Recorder {
  struct Push {
    std::vector<api::Tag> additions;
    std::optional<std::vector<std::string>> removals;
  };
  // Pushes are recorded on the syncer's task while the test thread reads them.
  std::mutex mu;
  std::vector<Push> pushes;
  long status = 200;

  PushTags Fn() {
    return [this](uint64_t host, std::optional<std::vector<api::Tag>> add,
                  std::optional<std::vector<std::string>> rm) {
      EXPECT_EQ(host, 42u);
      std::lock_guard<std::mutex> lock(mu);
      pushes.push_back({add.value_or(std::vector<api::Tag>{}), rm});
      api::Answer a;
      a.response = api::ApiResponse{.status_code = status};
      // A failed status carries both a response and an error, so start() takes its HTTP branch.
      if (status != 200) a.error = Error("HTTP status");
      return a;
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return pushes.size();
  }
  // Needs at least one recorded push, since back() on an empty vector is undefined.
  Push Last() {
    std::lock_guard<std::mutex> lock(mu);
    return pushes.back();
  }
};

class SyncerTest : public ::testing::Test {
 protected:
  void Start(const std::string& mode) {
    sub_ = std::make_shared<awstest::FakeSubscriber>("TagSyncer");
    syncer_ = NewSyncer(42, sub_, rec_.Fn(), mode);
    EXPECT_EQ(sub_->period, 60);
    EXPECT_EQ(sub_->phase, 0);
  }
  void Tick() { (void)sub_->ticks->TryPut(polytick::Time{}); }
  // Ticks until the n-th push happened.
  ::testing::AssertionResult PushedTimes(size_t n) {
    // One tick may not be enough: a set counts only after its reader task has stored it, so each
    // poll ticks again.
    return Eventually(
        [&] {
          Tick();
          return rec_.Count() >= n;
        },
        "push " + std::to_string(n));
  }
  // Ticks for a while and checks that the count stays at `n`.
  void StaysAt(size_t n) {
    // Twenty ticks 10 ms apart give an unwanted push at least 200 ms to show up.
    for (int i = 0; i < 20; ++i) {
      Tick();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rec_.Count(), n);
  }
  static api::TagsPayload P(std::vector<api::Tag> t) { return {std::move(t), std::nullopt}; }

  // Declared before syncer_ and so destroyed after it: the push function points into rec_, and the
  // syncer's destructor joins the task that calls it.
  Recorder rec_;
  std::shared_ptr<awstest::FakeSubscriber> sub_;
  std::unique_ptr<Syncer> syncer_;
};

TEST_F(SyncerTest, MergePushesTheUnionOncePerChange) {
  Start("merge");
  auto a = syncer_->AddSource("a");
  auto b = syncer_->AddSource("b");
  StaysAt(0);  // nothing sent yet
  ASSERT_TRUE(a->Put(P({T("env", "prod"), T("Name", "web-1")})));
  ASSERT_TRUE(b->Put(P({T("env", "dev"), T(" ", "x")})));
  // A tick may fall between the two stores and push one source's set alone, so this waits for the
  // size of the full union: four tags with env shared make three.
  ASSERT_TRUE(Eventually(
      [&] {
        Tick();
        return rec_.Count() >= 1 && rec_.Last().additions.size() == 3;
      },
      "the union"));
  auto push = rec_.Last();
  EXPECT_EQ(push.additions,
            (std::vector<api::Tag>{T("Name", "web-1"), T("_", "x"), T("env", "prod")}));
  EXPECT_FALSE(push.removals.has_value());
  const size_t pushes = rec_.Count();
  // The same set in another order: no push.
  ASSERT_TRUE(b->Put(P({T(" ", "x"), T("env", "dev")})));
  StaysAt(pushes);
  // The new set replaces b's old one: "_" goes and zone comes, so the union changes but still has
  // three tags.
  ASSERT_TRUE(b->Put(P({T("env", "dev"), T("zone", "b")})));
  ASSERT_TRUE(PushedTimes(pushes + 1));
  EXPECT_EQ(rec_.Last().additions.size(), 3u);
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndReplaces) {
  Start("mirror");
  auto a = syncer_->AddSource("a");
  auto b = syncer_->AddSource("b");
  ASSERT_TRUE(a->Put(P({T("Name", "web-1")})));
  // Two sources are registered and one has spoken, so each tick is skipped.
  StaysAt(0);
  ASSERT_TRUE(b->Put(P({T("team", "ops")})));
  ASSERT_TRUE(PushedTimes(1));
  EXPECT_EQ(rec_.Last().additions, (std::vector<api::Tag>{T("Name", "web-1"), T("team", "ops")}));
  EXPECT_EQ(rec_.Last().removals, (std::vector<std::string>{"*"}));

  // A source that ends with tags keeps them; one that ends without any is forgotten.
  auto c = syncer_->AddSource("c");
  StaysAt(1);  // c has not spoken
  c->Close();
  a->Close();
  // The second push needs both endings handled: c must be forgotten, or mirror mode would go on
  // waiting, and a's Name tag must outlive its queue.
  ASSERT_TRUE(b->Put(P({T("team", "dev")})));
  ASSERT_TRUE(PushedTimes(2));
  EXPECT_EQ(rec_.Last().additions, (std::vector<api::Tag>{T("Name", "web-1"), T("team", "dev")}));
}

TEST_F(SyncerTest, FailedPushIsNotRepeatedUntilTheTagsChange) {
  rec_.status = 500;
  Start("merge");
  auto a = syncer_->AddSource("a");
  ASSERT_TRUE(a->Put(P({T("Name", "web-1")})));
  ASSERT_TRUE(PushedTimes(1));
  // The failed set was remembered as the last one, so equal unions stay quiet; the new value below
  // is what triggers the next push.
  StaysAt(1);
  rec_.status = 200;
  ASSERT_TRUE(a->Put(P({T("Name", "web-2")})));
  ASSERT_TRUE(PushedTimes(2));
}

}  // namespace
}  // namespace qn::tags
