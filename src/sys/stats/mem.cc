/*
 * Turns the text of /proc/meminfo and /proc/vmstat into one set of points, and that of
 * /proc/loadavg into a single point. The first field of a line selects a metric from a fixed
 * table, while two counters that kernels split over several lines are added up aside and put after
 * both texts. Used memory, the percentages and used swap are computed from points already stored,
 * so they come last. The memory collector fills a pooled sample from both files and either queues
 * it or hands it back.
 */
#include "sys/stats/mem.h"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "base/text.h"
#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

constexpr uint8_t kG = telemetry::kTypeGauge;
constexpr uint8_t kD = telemetry::kTypeCounter;

// The first field of a line of /proc/meminfo (with its colon) or /proc/vmstat, and its value.
struct MemRow {
  std::string_view key;
  stat row;
};

// The first 31 rows match /proc/meminfo, the other 11 /proc/vmstat. The size is written out: a row
// too many does not compile, while a row too few leaves an empty one at the end.
constexpr std::array<MemRow, 42> kMemTable = {{
    {"MemTotal:", {"os.mem.bytes_total", kG}},
    {"MemFree:", {"os.mem.bytes_free", kG}},
    {"Buffers:", {"os.mem.bytes_buffers", kG}},
    {"Cached:", {"os.mem.bytes_cached", kG}},
    {"SwapCached:", {"os.mem.bytes_swap_cached", kG}},
    {"Active:", {"os.mem.bytes_active", kG}},
    {"Inactive:", {"os.mem.bytes_inactive", kG}},
    {"Active(anon):", {"os.mem.bytes_active_anon", kG}},
    {"Inactive(anon):", {"os.mem.bytes_inactive_anon", kG}},
    {"Active(file):", {"os.mem.bytes_active_file", kG}},
    {"Inactive(file):", {"os.mem.bytes_inactive_file", kG}},
    {"Unevictable:", {"os.mem.bytes_unevictable", kG}},
    {"Mlocked:", {"os.mem.bytes_mlocked", kG}},
    {"SwapTotal:", {"os.mem.bytes_swap_total", kG}},
    {"SwapFree:", {"os.mem.bytes_swap_free", kG}},
    {"Dirty:", {"os.mem.bytes_dirty", kG}},
    {"Writeback:", {"os.mem.bytes_writeback", kG}},
    {"AnonPages:", {"os.mem.bytes_anonpages", kG}},
    {"Mapped:", {"os.mem.bytes_mapped", kG}},
    {"Shmem:", {"os.mem.bytes_shmem", kG}},
    {"Slab:", {"os.mem.bytes_slab", kG}},
    {"SReclaimable:", {"os.mem.bytes_sreclaimable", kG}},
    {"SUnreclaim:", {"os.mem.bytes_sunreclaim", kG}},
    {"KernelStack:", {"os.mem.bytes_kernelstack", kG}},
    {"PageTables:", {"os.mem.bytes_pagetables", kG}},
    {"NFS_Unstable:", {"os.mem.bytes_nfs_unstable", kG}},
    {"Bounce:", {"os.mem.bytes_bounce", kG}},
    {"WritebackTmp:", {"os.mem.bytes_writebacktmp", kG}},
    {"CommitLimit:", {"os.mem.bytes_commitlimit", kG}},
    {"Committed_AS:", {"os.mem.bytes_commited_as", kG}},
    {"VmallocUsed:", {"os.mem.bytes_vmallocused", kG}},
    {"allocstall", {"os.mem.alloc_stall_calls", kD}},
    {"compact_stall", {"os.mem.compact_stalls", kD}},
    {"compact_pages_moved", {"os.mem.compact_pages_moved", kD}},
    {"pswpin", {"os.mem.pages_swapped_in", kD}},
    {"pswpout", {"os.mem.pages_swapped_out", kD}},
    {"pgpgin", {"os.mem.pages_in", kD}},
    {"pgpgout", {"os.mem.pages_out", kD}},
    {"pgfault", {"os.mem.page_faults", kD}},
    {"pgmajfault", {"os.mem.major_page_faults", kD}},
    {"nr_free_pages", {"os.mem.pages_free", kG}},
    {"kswapd_steal", {"os.mem.kswapd_steal", kD}},
}};

// Built on the first call and never freed, so it stays usable during program exit. The values
// point into `kMemTable`, which lasts as long as the program.
const std::unordered_map<std::string_view, const stat*>& memIndex() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const stat*>();
    for (const MemRow& r : kMemTable) m->emplace(r.key, &r.row);
    return m;
  }();
  return *index;
}

// Current kernels split these counters by zone or replaced them: "allocstall_dma",
// "allocstall_normal", ... add up to the old "allocstall"; "pgsteal_kswapd" (split by zone as
// "pgsteal_kswapd_<zone>" on 3.x kernels) is the old "kswapd_steal".
enum class Summed { kNone, kAllocStall, kKswapdSteal };
// Names match whole or up to an underscore: "allocstall_normal" joins the first sum, while
// "pgsteal_direct" gives kNone and goes on to the table lookup.
Summed summedKey(std::string_view key) {
  if (key == "allocstall" || key.starts_with("allocstall_")) return Summed::kAllocStall;
  if (key == "kswapd_steal" || key == "pgsteal_kswapd" || key.starts_with("pgsteal_kswapd_")) {
    return Summed::kKswapdSteal;
  }
  return Summed::kNone;
}

// State carried from one text to the next: a single object must take both, or the sums and the
// check for an empty result would cover only one file.
struct MemParse {
  telemetry::Sample& m;
  bool found = false;
  bool alloc_stall_seen = false, kswapd_steal_seen = false;
  double alloc_stall = 0, kswapd_steal = 0;

  // Points are stored as lines are read, so an error halfway leaves the earlier ones in `m`. The
  // type below is written sys::Lines because this method's name hides it.
  Error Lines(std::string_view text) {
    const auto& index = memIndex();
    sys::Lines lines(text);
    std::string_view line;
    std::array<std::string_view, 3> f;
    while (lines.Next(line)) {
      size_t n = SplitFields(line, f);
      if (n == 0) continue;
      if (n == 1) {
        return Error(fmt::format(
            "Unexpected number of elements in line from /proc/meminfo or /proc/vmstat: {}", n));
      }
      double v = NumberOrZero(f[1]);
      // A value marked kB becomes bytes: "16384 kB" gives 16777216. Counts carry no unit and stay
      // as they are.
      if (n >= 3 && f[2] == "kB") v *= 1024;
      switch (summedKey(f[0])) {
        case Summed::kAllocStall:
          alloc_stall += v;
          alloc_stall_seen = true;
          // This goes on to the next line, so a summed key does not set `found`; the `break` under
          // kNone only leaves the switch.
          continue;
        case Summed::kKswapdSteal:
          kswapd_steal += v;
          kswapd_steal_seen = true;
          continue;
        case Summed::kNone:
          break;
      }
      auto it = index.find(f[0]);
      if (it == index.end()) continue;
      PutPoint(m, it->second->name, v, it->second->teltype);
      found = true;
    }
    return Error();
  }
};

// A missing metric counts as 0, so a text without "Buffers:" still gets a used value.
double valueOr0(const telemetry::Sample& s, std::string_view name) {
  auto it = s.Points.find(name);
  return it == s.Points.end() ? 0 : it->second.Value;
}

}  // namespace

Result<telemetry::PointMap> parseMemStatusLinux(std::string_view meminfo, std::string_view vmstat) {
  telemetry::Sample s;
  s.Points.reserve(kMemTable.size() + 4);
  if (Error e = parseMemStatusLinux(meminfo, vmstat, s); !e.ok()) return e;
  // A member of a local object is not moved on return by itself: without std::move the map would
  // be copied.
  return std::move(s.Points);
}

Error parseMemStatusLinux(std::string_view meminfo, std::string_view vmstat, telemetry::Sample& m) {
  MemParse p{m};
  if (Error e = p.Lines(meminfo); !e.ok()) return e;
  if (Error e = p.Lines(vmstat); !e.ok()) return e;
  if (p.alloc_stall_seen) PutPoint(m, "os.mem.alloc_stall_calls", p.alloc_stall, kD);
  if (p.kswapd_steal_seen) PutPoint(m, "os.mem.kswapd_steal", p.kswapd_steal, kD);
  // `found` does not cover the two sums, so a text with nothing but "allocstall 4" passes through
  // its own flag.
  if (!p.found && !p.alloc_stall_seen && !p.kswapd_steal_seen) {
    return Error("No samples to return after parsing /proc/meminfo & /proc/vmstat");
  }
  const double total = valueOr0(m, "os.mem.bytes_total");
  // With 16384 kB in total, 4096 free and 2048 cached, 10240 kB are used, which makes 6144 / 16384
  // = 37.5 percent available and 62.5 used.
  const double used = total - valueOr0(m, "os.mem.bytes_free") -
                      valueOr0(m, "os.mem.bytes_buffers") - valueOr0(m, "os.mem.bytes_cached");
  // Together the two conditions also imply a total above 0, so the division below is never by
  // zero.
  if (used > 0 && total >= used) {
    const double available = (total - used) / total * 100;
    PutPoint(m, "os.mem.bytes_used", used, kG);
    PutPoint(m, "os.mem.percent_available", available, kG);
    PutPoint(m, "os.mem.percent_used", 100 - available, kG);
  }
  // Put without a condition: when there are no swap lines it is 0 - 0.
  PutPoint(m, "os.mem.bytes_swap_used",
           valueOr0(m, "os.mem.bytes_swap_total") - valueOr0(m, "os.mem.bytes_swap_free"), kG);
  return Error();
}

Result<telemetry::PointMap> parseLoadavgLinux(std::string_view text) {
  telemetry::Sample s;
  if (Error e = parseLoadavgLinux(text, s); !e.ok()) return e;
  return std::move(s.Points);
}

Error parseLoadavgLinux(std::string_view text, telemetry::Sample& out) {
  std::string_view line;
  sys::Lines lines(text);
  (void)lines.Next(line);
  std::array<std::string_view, 1> f;
  size_t n = SplitFields(line, f);
  if (n == 0) {
    return Error(fmt::format("unusable number of elements in line from /proc/loadavg: {}", n));
  }
  Result<double> v = ParseFloat(f[0]);
  if (!v.ok()) {
    return Error("could not parse first element of /proc/loadavg: " + v.error().message());
  }
  // `out` is written only here, after both checks, so a failed parse leaves it as it was.
  PutPoint(out, "os.cpu.loadavg", *v, kG);
  return Error();
}

namespace {

class MemCollector final : public collect::Collector {
 public:
  MemCollector(uint64_t host, const Roots& roots)
      : host_(host),
        meminfo_(roots.Proc("meminfo"), "proc-meminfo", 4096, FileShape::kOneRecord, false,
                 "proc-meminfo-vmstat"),
        vmstat_(roots.Proc("vmstat"), "proc-vmstat", 8192, FileShape::kTable, false,
                "proc-meminfo-vmstat"),
        pool_(telemetry::SamplePool::New()) {}

  // Returns false only when the queue does not take the sample, and `state` is then not updated. A
  // failed read or parse returns true and shows in `state`.
  bool Pass(polytick::Time tick, SampleQueue& out, checkin::State& state) override {
    bool sent = false;
    std::string_view mem, vm;
    // /proc/vmstat is not read when /proc/meminfo gave no text, and a sample is taken from the
    // pool only once both did.
    if (meminfo_.Read(tick, mem) == FileSource::Got::kText &&
        vmstat_.Read(tick, vm) == FileSource::Got::kText) {
      telemetry::Sample s = pool_->Take(host_, TickSecond(tick));
      // A parse that fails may already have stored some points; such a sample goes back to the
      // pool instead of the queue.
      if (meminfo_.Parsed(tick, parseMemStatusLinux(mem, vm, s)) && !s.Points.empty()) {
        if (!out.Put(std::move(s))) return false;
        sent = true;
      } else {
        pool_->Give(std::move(s));
      }
    }
    state.CondOk(sent);
    return true;
  }

 private:
  const uint64_t host_;
  FileSource meminfo_;
  FileSource vmstat_;
  const std::shared_ptr<telemetry::SamplePool> pool_;
};

}  // namespace

std::unique_ptr<collect::Collector> NewMemStatus(uint64_t host, const Roots& roots) {
  return std::make_unique<MemCollector>(host, roots);
}

std::unique_ptr<collect::Collector> NewLoadavg(uint64_t host, const Roots& roots) {
  return NewFileCollector(
      host, roots.Proc("loadavg"), "proc-loadavg", 4096,
      [](std::string_view text, telemetry::Sample& s) { return parseLoadavgLinux(text, s); },
      FileShape::kOneRecord);
}

void GetMemStatus(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                  const Roots& roots) {
  RunMade(NewMemStatus(host, roots), out, ticks, state);
}

void GetLoadavg(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                const Roots& roots) {
  RunMade(NewLoadavg(host, roots), out, ticks, state);
}

}  // namespace qn::sys::stats
