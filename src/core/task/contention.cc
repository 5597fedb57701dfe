#include "core/task/contention.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace qn::task {
namespace internal {

std::atomic<int64_t> g_block_rate{0};
std::atomic<int> g_mutex_fraction{0};

}  // namespace internal

namespace {

// One row: what waited (an operation or a lock name) and where. The texts have static
// storage; they are compared by content, since equal literals of two files may differ in
// address.
struct Key {
  std::string_view what;
  std::string_view file;  // empty: the site is not known
  uint_least32_t line = 0;
  std::string_view function;

  bool operator<(const Key& o) const {
    return std::tie(what, file, line, function) < std::tie(o.what, o.file, o.line, o.function);
  }
};

struct Waits {
  uint64_t count = 0;
  Duration total{};
  Duration longest{};
};

// The entries of one profile. Recording happens only on waits that already cost a sleep, so
// a plain lock (not a task::Mutex, which would record into itself) is cheap enough here.
class Table {
 public:
  void Add(const Key& key, uint64_t count, Duration total, Duration one) {
    std::lock_guard lock(mu_);
    Waits& w = entries_[key];
    w.count += count;
    w.total += total;
    w.longest = std::max(w.longest, one);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  std::vector<std::pair<Key, Waits>> Snapshot() {
    std::lock_guard lock(mu_);
    return {entries_.begin(), entries_.end()};
  }

 private:
  std::mutex mu_;
  std::map<Key, Waits> entries_;  // guarded by mu_
};

Table& BlockTable() {
  static auto* t = new Table();  // never destroyed: tasks may wait during exit
  return *t;
}

Table& MutexTable() {
  static auto* t = new Table();
  return *t;
}

// A per-thread pseudo-random number (xorshift). Each thread gets a seed of its own: threads
// that come and go often reuse the same addresses, so the seed counts threads instead.
uint64_t NextRandom() {
  static std::atomic<uint64_t> threads{0};
  thread_local uint64_t state = 0;
  if (state == 0) {
    // splitmix64 of the thread's number spreads neighbouring numbers over the whole range.
    uint64_t z = (threads.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    state = (z ^ (z >> 31)) | 1;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// The path from the source tree's top ("src/core/task/queue.h"), whatever directory the
// compiler was given it from.
std::string_view TreePath(std::string_view file) {
  size_t best = std::string_view::npos;
  for (std::string_view top : {"src/", "tests/", "tools/", "bench/"}) {
    for (size_t at = file.find(top); at != std::string_view::npos; at = file.find(top, at + 1)) {
      if (at == 0 || file[at - 1] == '/') {
        if (best == std::string_view::npos || at > best) best = at;
      }
    }
  }
  if (best != std::string_view::npos) return file.substr(best);
  const size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// "qn::agent::Run" from "void qn::agent::Run(int, char**)".
std::string_view ShortFunction(std::string_view f) {
  const size_t paren = f.find('(');
  if (paren != std::string_view::npos) f = f.substr(0, paren);
  const size_t space = f.rfind(' ');
  if (space != std::string_view::npos) f = f.substr(space + 1);
  return f;
}

Key MakeKey(const char* what, const SourceLocation* where) {
  Key k{what, {}, 0, {}};
  if (where != nullptr) {
    k.file = TreePath(where->file_name());
    k.line = where->line();
    k.function = ShortFunction(where->function_name());
  }
  return k;
}

std::string Render(std::string_view title, std::string_view sampling, std::string_view column,
                   Table& table) {
  std::vector<std::pair<Key, Waits>> rows = table.Snapshot();
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  std::string out = fmt::format("# {}\n# {}\n", title, sampling);
  fmt::format_to(std::back_inserter(out), "# {:>8}  {:>14}  {:>14}  {:<16}  {}\n", "count", "total",
                 "longest", column, "where");
  for (const auto& [key, waits] : rows) {
    std::string where = "(site not known)";
    if (!key.file.empty()) {
      where = fmt::format("{}:{}", key.file, key.line);
      if (!key.function.empty()) where += fmt::format(" in {}", key.function);
    }
    fmt::format_to(std::back_inserter(out), "  {:>8}  {:>14}  {:>14}  {:<16}  {}\n", waits.count,
                   FormatDuration(waits.total), FormatDuration(waits.longest), key.what, where);
  }
  return out;
}

}  // namespace

void SetBlockProfileRate(int64_t rate_ns) {
  internal::g_block_rate.store(std::max<int64_t>(rate_ns, 0), std::memory_order_relaxed);
}
int64_t BlockProfileRate() { return internal::g_block_rate.load(std::memory_order_relaxed); }

void SetMutexProfileFraction(int fraction) {
  internal::g_mutex_fraction.store(std::max(fraction, 0), std::memory_order_relaxed);
}
int MutexProfileFraction() { return internal::g_mutex_fraction.load(std::memory_order_relaxed); }

void ResetBlockProfile() { BlockTable().Reset(); }
void ResetMutexProfile() { MutexTable().Reset(); }

std::string WriteBlockProfile() {
  const int64_t rate = BlockProfileRate();
  return Render("block profile: time tasks waited in queue receives, sends and selects",
                rate > 0 ? fmt::format("recording every wait of {} or more; shorter ones in "
                                       "proportion to their length",
                                       FormatDuration(Duration(rate)))
                         : std::string("recording is off"),
                "operation", BlockTable());
}

std::string WriteMutexProfile() {
  const int fraction = MutexProfileFraction();
  return Render("lock-contention profile: time lock acquisitions waited for another holder",
                fraction > 0 ? fmt::format("recording 1 in {} contended acquisitions; counts and "
                                           "totals are scaled up by {}",
                                           fraction, fraction)
                             : std::string("recording is off"),
                "lock", MutexTable());
}

namespace internal {

void BlockEnd(MonoTime start, const char* op, const SourceLocation& where) {
  if (start == MonoTime{}) return;
  const int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  Duration waited = RealClock().Monotonic() - start;
  if (waited.count() < rate) {
    // A short wait: kept with probability waited/rate, and then counted as lasting `rate`, so
    // that the expected total stays the true one.
    if (static_cast<int64_t>(NextRandom() % static_cast<uint64_t>(rate)) >= waited.count()) return;
    waited = Duration(rate);
  }
  BlockTable().Add(MakeKey(op, &where), 1, waited, waited);
}

void RecordContention(const char* name, const SourceLocation* where, Duration waited) {
  const int fraction = std::max(g_mutex_fraction.load(std::memory_order_relaxed), 1);
  MutexTable().Add(MakeKey(name, where), static_cast<uint64_t>(fraction), waited * fraction,
                   waited);
}

bool SampleContention(int fraction) {
  return fraction <= 1 || NextRandom() % static_cast<uint64_t>(fraction) == 0;
}

}  // namespace internal

}  // namespace qn::task
