#include "sys/stats/diskusage.h"

#include <fmt/format.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"
#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

constexpr uint8_t kG = telemetry::kTypeGauge;
constexpr uint8_t kD = telemetry::kTypeCounter;

// "cgroup2" stands beside "cgroup": the control-group hierarchy of current systems is a pseudo
// file system without blocks, like the older one.
constexpr std::array<std::string_view, 33> kIgnoredTypes = {
    "afs",        "autofs",     "binfmt_misc", "bpf",     "cgroup",   "cgroup2",
    "cifs",       "configfs",   "debugfs",     "devpts",  "devtmpfs", "fuse.gvfsd-fuse",
    "fuse.lxcfs", "fusectl",    "hugetlbfs",   "iso9660", "mqueue",   "nfs",
    "nfs4",       "nfsd",       "nsfs",        "overlay", "proc",     "pstore",
    "rootfs",     "rpc_pipefs", "securityfs",  "smbfs",   "sysfs",    "tmpfs",
    "udf",        "usbfs",      "vboxsf"};

constexpr std::array<std::string_view, 2> kDeviceVars = {"queue/scheduler", "queue/read_ahead_kb"};

constexpr unsigned long kReadOnlyFlag = 1;  // ST_RDONLY

constinit telemetry::ComponentScrubber deviceNames("parseDiskUsageLinux");

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes blanks, tabs, line feeds and backslashes in /proc/mounts as "\040",
// "\011", "\012" and "\134".
std::string decodeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && isOctal(s[i + 1]) && isOctal(s[i + 2]) &&
        isOctal(s[i + 3])) {
      const int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ignoredType(std::string_view type) {
  return std::find(kIgnoredTypes.begin(), kIgnoredTypes.end(), type) != kIgnoredTypes.end();
}

bool isReadOnly(const mountInfo& mi) {
  if ((static_cast<unsigned long>(mi.Data.f_flags) & kReadOnlyFlag) != 0) return true;
  std::string_view o = mi.Parts[3];
  return o.starts_with("ro,") || o.find(",ro,") != std::string_view::npos || o.ends_with(",ro") ||
         o == "ro";
}

// The mount's record as the warning shows it.
std::string describe(const mountInfo& mi) {
  std::string parts;
  for (const std::string& p : mi.Parts) {
    if (!parts.empty()) parts += ", ";
    parts += Quote(p);
  }
  return fmt::format("stats.mountInfo{{Parts:[]string{{{}}}, swap:{}, readOnly:{}}}", parts,
                     mi.swap, mi.readOnly);
}

// The block size that the block counts are in.
uint64_t blockSize(const struct ::statfs& fs) {
  return fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
}

}  // namespace

Result<std::vector<MountLine>> parseProcMounts(std::string_view text) {
  std::vector<MountLine> out;
  Lines lines(text);
  std::string_view raw;
  std::array<std::string_view, 6> f;
  while (lines.Next(raw)) {
    const std::string_view line = TrimSpace(raw);
    // The kernel escapes "#" in the device field but not in a mount point: only a line that
    // begins with "#" is a comment.
    if (line.empty() || line.front() == '#') continue;
    const size_t n = SplitFields(line, f);
    if (n < 4) {
      return Error(fmt::format("Unexpected number of elements in line from /proc/mounts: {} - {}",
                               n, Quote(line)));
    }
    const std::string_view device = f[0], type = f[2];
    if (ignoredType(type) || device.find(':') != std::string_view::npos ||
        device.find("//") != std::string_view::npos) {
      continue;
    }
    MountLine ml;
    ml.Parts.reserve(std::min(n, f.size()));
    for (size_t i = 0; i < std::min(n, f.size()); ++i) ml.Parts.push_back(decodeOctal(f[i]));
    if (ml.Parts[1].find("/aufs/") != std::string::npos) continue;
    out.push_back(std::move(ml));
  }
  return out;
}

MountView hostMountView(const Roots& roots, int pid) {
  MountView own{roots.Proc("mounts"), "", false, ""};
  const std::string dir = fmt::format("{}", pid);
  const std::string self_path = roots.Proc("self/ns/mnt");
  const std::string pid_path = roots.Proc(dir + "/ns/mnt");
  struct ::stat self_ns {};
  struct ::stat pid_ns {};
  struct ::stat root {};
  // A namespace file's inode number is the namespace's id, as its link text shows it.
  auto nsName = [](const struct ::stat& st) { return fmt::format("mnt:[{}]", st.st_ino); };
  if (::stat(self_path.c_str(), &self_ns) != 0) return own;  // a kernel without namespaces
  if (::stat(pid_path.c_str(), &pid_ns) != 0) {
    // Not allowed to look (even root gets EACCES where PID 1 is out of reach): the host's
    // mounts may differ from ours, and the operator must be able to tell.
    own.note = fmt::format(
        "the mount namespace of PID {} cannot be read ({}); disk usage shows the agent's own "
        "mount namespace {}",
        pid, ErrnoText("stat", pid_path, errno), nsName(self_ns));
    return own;
  }
  if (self_ns.st_dev == pid_ns.st_dev && self_ns.st_ino == pid_ns.st_ino) return own;
  MountView host{roots.Proc(dir + "/mounts"), roots.Proc(dir + "/root"), true, ""};
  Error unreadable;
  if (::access(host.mounts.c_str(), R_OK) != 0) {
    unreadable = Error(ErrnoText("access", host.mounts, errno));
  } else if (::stat(host.prefix.c_str(), &root) != 0) {
    unreadable = Error(ErrnoText("stat", host.prefix, errno));
  } else if (!S_ISDIR(root.st_mode)) {
    unreadable = Error(ErrnoText("stat", host.prefix, ENOTDIR));
  }
  if (!unreadable.ok()) {
    own.note = fmt::format(
        "PID {} is in mount namespace {} and the agent in {}, but the host's mounts cannot be "
        "read ({}); disk usage shows the agent's own mount namespace {}",
        pid, nsName(pid_ns), nsName(self_ns), unreadable.message(), nsName(self_ns));
    return own;
  }
  return host;
}

Result<MountTable> getMountStatsLinux(std::string_view text, MountProber* prober,
                                      std::string_view prefix) {
  Result<std::vector<MountLine>> lines = parseProcMounts(text);
  if (!lines.ok()) return lines.error();
  // stat and statfs of every mount point, on the prober's helper when there is one.
  std::vector<MountProber::Probe> probes(lines->size());
  for (size_t i = 0; i < probes.size(); ++i) {
    probes[i].point.assign(prefix);
    probes[i].point += (*lines)[i].Parts[1];
  }
  if (prober != nullptr) {
    RETURN_IF_ERROR(prober->Run(probes));
  } else {
    for (MountProber::Probe& p : probes) {
      p.statOk = ::stat(p.point.c_str(), &p.st) == 0;
      p.statfsOk = p.statOk && ::statfs(p.point.c_str(), &p.fs) == 0;
    }
  }
  MountTable table;
  for (size_t i = 0; i < probes.size(); ++i) {
    const MountProber::Probe& p = probes[i];
    if (!p.statOk) continue;  // cannot be stat'ed, or hung
    mountInfo mi;
    mi.Parts = std::move((*lines)[i].Parts);
    mi.Stat = p.st;
    const std::string& device = mi.Parts[0];
    const std::string& point = mi.Parts[1];
    bool taken = false;
    for (const mountInfo& other : table) {
      if (other.Stat.st_dev == mi.Stat.st_dev ||
          (device.starts_with('/') && other.Parts[0] == device)) {
        taken = true;
        break;
      }
    }
    if (taken || !p.statfsOk) continue;
    mi.Data = p.fs;
    mi.swap = mi.Parts[2] == "swap" || point.starts_with("/swap");
    mi.readOnly = isReadOnly(mi);
    table.push_back(std::move(mi));
  }
  return table;
}

telemetry::PointMap parseDiskUsageLinux(const MountTable& table) {
  telemetry::Sample s;
  parseDiskUsageLinux(table, s);
  return std::move(s.Points);
}

void parseDiskUsageLinux(const MountTable& table, telemetry::Sample& m) {
  double sum_available = 0, sum_free = 0, sum_used = 0, sum_inodes = 0;
  std::string name;
  fmt::memory_buffer metric;  // on the stack for any sane mount name
  for (const mountInfo& mi : table) {
    const std::string& device = mi.Parts[0];
    const std::string& point = mi.Parts[1];
    if (device == "none" && point == "/") {
      name = "_";
    } else {
      name = deviceNames(device == "none" ? point : device, [&] { return describe(mi); });
    }
    const uint64_t b = blockSize(mi.Data);
    const uint64_t blocks = mi.Data.f_blocks, bfree = mi.Data.f_bfree;
    const double available = static_cast<double>(static_cast<uint64_t>(mi.Data.f_bavail) * b);
    const double free = static_cast<double>(bfree * b);
    const double used = blocks >= bfree ? static_cast<double>((blocks - bfree) * b) : 0;
    const double inodes = static_cast<double>(mi.Data.f_ffree);
    auto put = [&](std::string_view suffix, double v, uint8_t type) {
      metric.clear();
      metric.append(std::string_view("os.disk."));
      metric.append(name);
      metric.append(suffix);
      PutPoint(m, std::string_view(metric.data(), metric.size()), v, type);
    };
    put(".bytes_available", available, kG);
    put(".reclaim_tput", available, kD);
    put(".bytes_free", free, kG);
    put(".bytes_used", used, kG);
    put(".fill_tput", used, kD);
    if (blocks != 0 && !mi.swap && !mi.readOnly) {
      put(".percent_free",
          static_cast<double>(mi.Data.f_bavail) * 100 / static_cast<double>(blocks), kG);
    }
    put(".inode_free", inodes, kG);
    sum_available += available;
    sum_free += free;
    sum_used += used;
    sum_inodes += inodes;
  }
  PutPoint(m, "os.disk.bytes_available", sum_available, kG);
  PutPoint(m, "os.disk.reclaim_tput", sum_available, kD);
  PutPoint(m, "os.disk.bytes_free", sum_free, kG);
  PutPoint(m, "os.disk.bytes_used", sum_used, kG);
  PutPoint(m, "os.disk.fill_tput", sum_used, kD);
  PutPoint(m, "os.disk.inode_free", sum_inodes, kG);
}

void GetDisksUsage(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                   const Roots& roots) {
  const MountView view = hostMountView(roots);
  const std::string& path = view.mounts;
  if (!validStatFile("GetDisksUsage", path)) return;
  if (view.host) {
    log::Printf(
        "GetDisksUsage: the agent has a mount namespace of its own; reading the host's "
        "mounts from {}",
        path);
  } else if (!view.note.empty()) {
    // Once per situation, not at every restart of the collector.
    static std::mutex mu;
    static std::string* logged = new std::string();  // guarded by mu; never freed
    std::lock_guard<std::mutex> lock(mu);
    if (*logged != view.note) {
      *logged = view.note;
      log::Printf("GetDisksUsage: {}", view.note);
    }
  }
  FileSource source(path, "proc-mounts", 4096);
  auto parse_log = explogger::New("proc-mounts/parse:");
  // Each mount point may take this long in a tick; one that takes longer (a hung or slow network
  // or FUSE mount) is left out and asked again after a back-off.
  MountProber prober(std::chrono::milliseconds(300));
  (void)prober.Prepare();  // a failure shows at the first tick's Run, which starts it again
  std::vector<std::string> hungBefore;
  const std::shared_ptr<telemetry::SamplePool> pool = telemetry::SamplePool::New();
  while (std::optional<polytick::Time> tick = ticks.Get()) {
    const explogger::TimePoint now = *tick;
    std::optional<Result<std::string_view>> text = source.Read(now);
    if (!text) {
      state.Error("");
      continue;
    }
    Result<MountTable> table = text->ok() ? getMountStatsLinux(**text, &prober, view.prefix)
                                          : Result<MountTable>(text->error());
    // Mount points that stopped answering, and those that answer again, are told once.
    std::vector<std::string> hung = prober.Hung();
    if (!hung.empty() || !hungBefore.empty()) {
      for (const std::string& point : hung) {
        if (std::find(hungBefore.begin(), hungBefore.end(), point) == hungBefore.end()) {
          log::Warnf("GetDisksUsage: the file system at {} does not answer; left out until it does",
                     point);
        }
      }
      for (const std::string& point : hungBefore) {
        if (std::find(hung.begin(), hung.end(), point) == hung.end()) {
          log::Printf("GetDisksUsage: the file system at {} answers again", point);
        }
      }
      hungBefore = std::move(hung);
    }
    if (!parse_log->VerifyNoError(now, table.error())) {
      state.Error("");
      continue;
    }
    telemetry::Sample s = pool->Take(host, TickSecond(*tick));
    parseDiskUsageLinux(*table, s);
    if (!out.Put(std::move(s))) return;
    state.Ok();
  }
}

namespace {

// A device variable of at most `max_len` bytes and one final line feed, without it.
std::optional<std::string> deviceVar(const std::string& content, size_t max_len) {
  if (content.empty() || content.size() > max_len + 1) return std::nullopt;
  if (content.find('\n') != content.size() - 1) return std::nullopt;
  return content.substr(0, content.size() - 1);
}

}  // namespace

Result<std::vector<MountVar>> GetMountVars(const Roots& roots, size_t max_len) {
  const MountView view = hostMountView(roots);
  const std::string& path = view.mounts;
  if (!validStatFile("GetDisksUsage", path)) {
    return Error("Invalid stat filename: " + path);
  }
  ReadBuffer buf;
  if (Error e = ReadKernelFile(path, buf); !e.ok()) return e;
  MountProber prober(std::chrono::seconds(2));
  Result<MountTable> table = getMountStatsLinux(buf.view(), &prober, view.prefix);
  if (!table.ok()) return table.error();
  std::vector<MountVar> vars;
  std::string content;
  for (const mountInfo& mi : *table) {
    const std::string& point = mi.Parts[1];
    // Major 0 is the kernel's number for file systems without a block device (FUSE, tracefs,
    // NFS, ...): nothing in /sys/dev/block to read, and nothing wrong.
    if (major(mi.Stat.st_dev) == 0) continue;
    // major()/minor() rather than an 8-bit split: majors and minors above 255 (NVMe
    // partitions, device-mapper) are encoded in the higher bits.
    const std::string link =
        roots.Sys(fmt::format("dev/block/{}:{}", major(mi.Stat.st_dev), minor(mi.Stat.st_dev)));
    char resolved[PATH_MAX];
    if (::realpath(link.c_str(), resolved) == nullptr) {
      log::Warnln("GetMountVars()", Error(ErrnoText("lstat", link, errno)));
      continue;
    }
    const std::string dir(resolved);
    const std::string parent = dir.substr(0, dir.rfind('/'));
    for (std::string_view var : kDeviceVars) {
      // A partition takes its disk's queue settings.
      std::string file = dir + "/" + std::string(var);
      if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
        file = parent + "/" + std::string(var);
      }
      Error err = ReadKernelFile(file, buf);
      if (!err.ok()) {
        log::Warnln("GetMountVars()", err);
        continue;
      }
      content.assign(buf.view());
      if (std::optional<std::string> v = deviceVar(content, max_len)) {
        vars.push_back(MountVar{point, std::string(var), std::move(*v)});
      }
    }
    vars.push_back(MountVar{point, "config", mi.Parts[3]});
    vars.push_back(MountVar{point, "fs_type", mi.Parts[2]});
  }
  return vars;
}

}  // namespace qn::sys::stats
