/*
 * Turns /proc/diskstats into per-device points and host-wide totals, once per tick. The collector
 * reads the file, refreshes its list of physical devices from /sys/block when that is due, and
 * passes text and list to the parser, which adds just the listed devices to the totals. That keeps
 * I/O from being counted twice through partitions or devices built on others. A failed tick sets
 * the state to Error and yields no sample, and the next tick tries again. The name scrubber and
 * the flag for the content dump are shared by the whole process.
 */
#include "sys/stats/diskstats.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

#include "base/file.h"
#include "log/log.h"
#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

constexpr uint8_t kG = telemetry::kTypeGauge;
constexpr uint8_t kD = telemetry::kTypeCounter;

// Counters of a full line, in file order after major, minor and name.
constexpr std::array<stat, 11> kFullTable = {{
    {"read_tput", kD, 1},
    {"read_merges", kD, 1},
    {"read_sectors", kD, 1},
    {"read_us", kD, 1000},
    {"write_tput", kD, 1},
    {"write_merges", kD, 1},
    {"write_sectors", kD, 1},
    {"write_us", kD, 1000},
    {"ios_in_progress", kG, 1},
    {"total_io_us", kD, 1000},
    {"weighted_io_us", kD, 1000},
}};
// Rows of kFullTable; they must follow any change in its order.
constexpr size_t kReadTput = 0, kReadSectors = 2, kWriteTput = 4, kWriteSectors = 6;
// The four counters of a short line and the rows of the full table they stand for.
constexpr std::array<size_t, 4> kShortRows = {kReadTput, kReadSectors, kWriteTput, kWriteSectors};

// Major, minor and name, then the 11 counters of kFullTable.
constexpr size_t kFullMinFields = 14;
// Major, minor and name, then the four counters of kShortRows.
constexpr size_t kShortFields = 7;

constinit telemetry::ComponentScrubber deviceNames("parseDisksStatusLinux");
std::atomic<bool> contentDumped{false};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a directory; errno is kept for the caller.
Result<DirPtr> openDir(const std::string& path, int* err_no) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    // Taken right after the failed call, before anything else can change errno.
    if (err_no != nullptr) *err_no = errno;
    return Error(ErrnoText("open", path, errno));
  }
  return DirPtr(d);
}

// Matches exactly "." and ".."; a name such as ".x" is a real entry. The checks stop at the
// terminating zero, so short names are not read past their end.
bool isDots(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

Result<bool> isEmpty(const std::string& dir, int* err_no) {
  Result<DirPtr> d = openDir(dir, err_no);
  if (!d.ok()) return d.error();
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(d->get());
    if (e == nullptr) {
      if (errno != 0) {
        if (err_no != nullptr) *err_no = errno;
        return Error(ErrnoText("readdirent", dir, errno));
      }
      return true;
    }
    if (!isDots(e->d_name)) return false;
  }
}

Result<std::vector<std::string>> getBlockDevicesWithoutSlaves(const Roots& roots, bool* missing) {
  if (missing != nullptr) *missing = false;
  const std::string block = roots.Sys("block");
  int err_no = 0;
  Result<DirPtr> d = openDir(block, &err_no);
  if (!d.ok()) {
    if (missing != nullptr) *missing = err_no == ENOENT;
    return d.error();
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d->get());
    if (e == nullptr) {
      if (errno != 0) return Error(ErrnoText("readdirent", block, errno));
      break;
    }
    if (isDots(e->d_name)) continue;
    int slaves_errno = 0;
    Result<bool> empty = isEmpty(fmt::format("{}/{}/slaves", block, e->d_name), &slaves_errno);
    if (!empty.ok()) {
      // Removed while we listed: not a device any more.
      if (slaves_errno == ENOENT || slaves_errno == ENOTDIR) continue;
      // Any other failure gives up the whole list, since a list with a device missing would lower
      // the totals unnoticed.
      return empty.error();
    }
    if (*empty) names.emplace_back(e->d_name);
  }
  // readdir gives no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<telemetry::PointMap> parseDisksStatusLinux(std::string_view text,
                                                  const std::vector<std::string>& physical) {
  telemetry::Sample s;
  if (Error e = parseDisksStatusLinux(text, physical, s); !e.ok()) return e;
  return std::move(s.Points);
}

Error parseDisksStatusLinux(std::string_view text, const std::vector<std::string>& physical,
                            telemetry::Sample& m) {
  // Kept in the file's own units; the factor is applied once, when the totals are put at the end.
  std::array<double, kFullTable.size()> totals{};
  double total_ops = 0;
  bool found = false;
  std::array<std::string_view, kFullMinFields> f;
  std::string name;
  fmt::memory_buffer metric;  // on the stack for any sane device name
  // The view points into `metric` and holds until the buffer is next changed.
  auto setMetric = [&](std::string_view a, std::string_view b, std::string_view c) {
    metric.clear();
    metric.append(a);
    metric.append(b);
    metric.append(c);
    return std::string_view(metric.data(), metric.size());
  };
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line)) {
    const size_t n = SplitFields(line, f);
    if (n == 0) continue;
    // Seven fields or at least 14 are accepted; 8 to 13 fit neither layout, and one such line
    // fails the whole text.
    if (n < kFullMinFields && n != kShortFields) {
      return Error(
          fmt::format("Unexpected number of elements in line from /proc/diskstats: {}", n));
    }
    const std::string_view raw = f[2];
    // Compared before scrubbing, because `physical` holds kernel names: "dm-0" would no longer
    // match as "dm_0".
    const bool counts = std::find(physical.begin(), physical.end(), raw) != physical.end();
    if (raw == "/") {
      name.clear();
      name.push_back('_');
    } else {
      name = deviceNames(raw, [&] { return std::string(TrimSpace(line)); });
    }
    auto put = [&](std::string_view suffix, double v, uint8_t type) {
      setMetric("os.disk.", name, ".");
      metric.append(suffix);
      // The view is made anew after the append, which may have moved the buffer.
      PutPoint(m, std::string_view(metric.data(), metric.size()), v, type);
      found = true;
    };
    double reads = 0, writes = 0;
    if (n >= kFullMinFields) {
      for (size_t i = 0; i < kFullTable.size(); ++i) {
        const double v = NumberOrZero(f[3 + i]);
        // Times are in milliseconds, so 11060 becomes 11060000 microseconds.
        put(kFullTable[i].name, v * kFullTable[i].factor, kFullTable[i].teltype);
        if (counts) totals[i] += v;
      }
      reads = NumberOrZero(f[3 + kReadTput]);
      writes = NumberOrZero(f[3 + kWriteTput]);
    } else {
      // The four values go to rows 0, 2, 4 and 6: "10 200 5 80" is 10 reads, 200 sectors read, 5
      // writes and 80 sectors written.
      for (size_t i = 0; i < kShortRows.size(); ++i) {
        const stat& row = kFullTable[kShortRows[i]];
        const double v = NumberOrZero(f[3 + i]);
        put(row.name, v * row.factor, row.teltype);
        if (counts) totals[kShortRows[i]] += v;
      }
      reads = NumberOrZero(f[3]);
      writes = NumberOrZero(f[5]);
    }
    put("tput", reads + writes, kD);
    if (counts) total_ops += reads + writes;
  }
  if (!found) return Error("No samples to return after parsing /proc/diskstats");
  // Written even when no device counted, so the totals are then 0 and not absent.
  for (size_t i = 0; i < kFullTable.size(); ++i) {
    PutPoint(m, setMetric("os.disk.", kFullTable[i].name, ""), totals[i] * kFullTable[i].factor,
             kFullTable[i].teltype);
  }
  PutPoint(m, "os.disk.tput", total_ops, kD);
  return Error();
}

namespace {

class DisksCollector final : public collect::Collector {
 public:
  DisksCollector(uint64_t host, const Roots& roots, std::string path)
      : host_(host),
        roots_(roots),
        source_(std::move(path), "proc-diskstats", 4096),
        pool_(telemetry::SamplePool::New()) {}

  // False comes back only when the queue does not take the sample. Failed reads and parses return
  // true after setting the state to Error.
  bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) override {
    constexpr auto kRefreshEvery = std::chrono::seconds(600);
    std::string_view text;
    const FileSource::Got got = source_.Read(tick, text);
    if (got == FileSource::Got::kReadFailed && source_.parse_log().IsFirstError()) dumpContent();
    if (got != FileSource::Got::kText) {
      state.Error("");
      return true;
    }
    // The first tick with text refreshes at once; later ones need more than 600 s, so a refresh at
    // 0 is followed by one at 601 but not at 600.
    if (refresh_allowed_ && (!last_refresh_ || tick - *last_refresh_ > kRefreshEvery)) {
      bool missing = false;
      Result<std::vector<std::string>> list = getBlockDevicesWithoutSlaves(roots_, &missing);
      if (list.ok()) {
        physical_ = std::move(*list);
      } else if (missing && physical_.empty()) {
        refresh_allowed_ = false;  // a host without /sys/block
      } else {
        // Keep the previous list: a transient failure must not zero the totals for 600 s.
        source_.open_log().Error(tick, list.error());
      }
      // Set after failures too, so the next attempt also waits 600 s.
      last_refresh_ = tick;
    }
    telemetry::Sample s = pool_->Take(host_, TickSecond(tick));
    if (!source_.Parsed(tick, parseDisksStatusLinux(text, physical_, s))) {
      if (source_.parse_log().IsFirstError()) dumpContent();
      // The sample may hold points from the lines before the bad one; it goes back to the pool and
      // is not sent.
      pool_->Give(std::move(s));
      state.Error("");
      return true;
    }
    if (s.Points.empty()) {
      pool_->Give(std::move(s));
      state.Error("");
      return true;
    }
    if (!out.Put(std::move(s))) return false;
    state.Ok();
    return true;
  }

 private:
  // The file as the kernel shows it now, once in the life of the process, after the first
  // failure to read or parse it.
  void dumpContent() {
    // exchange lets exactly one caller through, even with several collectors at work.
    if (contentDumped.exchange(true)) return;
    ReadBuffer content;
    (void)ReadKernelFile(source_.path(), content);
    log::Warnf("{} len={}:\n{}", source_.path(), content.size(), content.view());
  }

  const uint64_t host_;
  const Roots roots_;
  FileSource source_;
  const std::shared_ptr<telemetry::SamplePool> pool_;
  // The last list read successfully.
  std::vector<std::string> physical_;
  // Time of the last attempt, whether it succeeded or not.
  std::optional<polytick::Time> last_refresh_;
  // Once false it stays false for the life of this collector.
  bool refresh_allowed_ = true;
};

}  // namespace

std::unique_ptr<collect::Collector> NewDisksStatus(uint64_t host, const Roots& roots) {
  std::string path = roots.Proc("diskstats");
  if (!validStatFile("GetDisksStatus", path)) return nullptr;
  return std::make_unique<DisksCollector>(host, roots, std::move(path));
}

void GetDisksStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                    const Roots& roots) {
  // The collector is null when the start-up check refused the file; the run then ends without a
  // sample.
  RunMade(NewDisksStatus(host, roots), out, ticks, state);
}

}  // namespace qn::sys::stats
