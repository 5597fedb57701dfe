/*
 * Builds a flat map of host settings and hands it to a poster. File-based settings come from a
 * recursive Walker whose entry count and result map span the whole walk: reaching the limit
 * discards all that was found, while an entry that cannot be read is skipped and the walk goes on.
 * The collectors turn their own failures into an empty map, so getVariables still merges what the
 * others found. sendVarsToAPI then lays the caller's extra values on top and passes that single
 * set to the sender through a closed queue.
 */
#include "agent/hostvars/hostvars.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "agent/hostvars/sender.h"
#include "base/file.h"
#include "base/unique_fd.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"
#include "sys/stats/diskusage.h"

namespace qn::agent::hostvars {
namespace {

constexpr std::array<std::string_view, 1> kSkipDirs = {"binfmt_misc"};
constexpr std::array<std::string_view, 4> kSkipFiles = {
    "base_reachable_time", "retrans_time", "nr_pdflush_threads", "scan_unevictable_pages"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The mode in the usual "drwxr-xr-x" form, with "L", "D", "c", "p" and "S" for links, devices,
// character devices, pipes and sockets.
std::string modeText(mode_t mode) {
  std::string out;
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (S_ISCHR(mode)) out += 'c';
  if (out.empty()) out += '-';
  constexpr std::string_view kRwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) != 0 ? kRwx[i] : '-';
  return out;
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads at most kMaxLineBytes + 1 bytes of a regular file without following a link; the value
// is the one line without its newline.
Result<std::string> readOneLine(const std::string& path) {
  // The path may have changed since the caller's lstat: O_NOFOLLOW refuses a last component that
  // has become a link, and O_NONBLOCK keeps the open from waiting for a writer if it has become a
  // pipe.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error(ErrnoText("open", path, errno));
  // The spare byte tells a full line from a longer file: 201 bytes leave n at 201 and pass, while
  // 202 or more fill the buffer and are rejected below.
  std::array<char, kMaxLineBytes + 1> buf{};
  size_t n = 0;
  while (n < buf.size()) {
    const ssize_t r = ::read(fd.get(), buf.data() + n, buf.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText("read", path, errno));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  const std::string_view text(buf.data(), n);
  // Must precede the newline test: with n at 0, n - 1 wraps to npos, which is also what find
  // returns, and an empty file would pass as a line.
  if (n == 0) return Error("empty");
  if (n > kMaxLineBytes) return Error("longer than one line of 201 bytes");
  // The first newline must be the last byte, which rejects both "a\nb\n" (found at 1, not 3) and
  // "abc" (not found).
  if (text.find('\n') != n - 1) return Error("not one line");
  return std::string(text.substr(0, n - 1));
}

// Holds the state of one walk. visit and descend call each other; a false travels up through each
// level and ends the walk, while true means carry on, even when the entry was skipped. Links are
// not followed, so they cannot lead the recursion in circles. Use a new object for each walk,
// since count_ is not reset.
class Walker {
 public:
  Walker(bool skipSizedFiles, std::string_view namePrefix, size_t rootLength)
      : skipSized_(skipSizedFiles), prefix_(namePrefix), rootLength_(rootLength) {}

  // Visits `path` and what lies below it; false once the walk is abandoned.
  bool visit(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return true;  // gone, or no information
    // Directories and entries skipped further down count too, the root included: 9999 entries pass
    // and the next one ends the walk.
    if (++count_ >= kMaxWalkEntries) return false;
    const mode_t mode = st.st_mode;
    if (S_ISLNK(mode) || S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
      log::Debugf("getVariables skip <{}>: MODE {}", path, modeText(mode));
      return true;
    }
    const std::string_view base = baseName(path);
    // Tested before the directory branch, so a match hides the whole subtree.
    if (base.find("secret") != std::string_view::npos) return true;
    if (S_ISDIR(mode)) return descend(path, base);
    if (contains(kSkipFiles, base)) return true;
    if (skipSized_ && st.st_size != 0) {
      log::Debugf("getVariables skip <{}>: SIZE", path);
      return true;
    }
    // Only what everyone may read: a tunable readable by root alone can be a live key.
    if ((mode & S_IROTH) == 0) {
      log::Debugf("getVariables skip <{}>: MODE {}", path, modeText(mode));
      return true;
    }
    Result<std::string> value = readOneLine(path);
    if (!value.ok()) {
      log::Debugf("getVariables skip <{}>: READ ERR {}", path, value.error().message());
      return true;
    }
    // For root "/proc/sys" rootLength_ is 10, just past the separator, so
    // "/proc/sys/vm/swappiness" yields "vm/swappiness". If the root is itself a file, the name is
    // the bare prefix.
    std::string rel = path.size() > rootLength_ ? path.substr(rootLength_) : std::string();
    std::string name = prefix_;
    name += rel;
    std::replace(name.begin(), name.end(), '/', '.');
    name = telemetry::ScrubMetricName(name);
    // The limit applies to the finished name, prefix included. Paths that become equal after
    // replacement and scrubbing share one key, and the one visited last wins.
    if (name.size() <= kMaxNameBytes) vars_[std::move(name)] = std::move(*value);
    return true;
  }

  Variables take() { return std::move(vars_); }

 private:
  bool descend(const std::string& path, std::string_view base) {
    if (contains(kSkipDirs, base)) return true;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (dir == nullptr) {
      log::Debugf("getVariables skip for <{}>: WALK ERR {}", path, ErrnoText("open", path, errno));
      return true;
    }
    // Names are gathered and the directory closed before recursing, so nesting does not pile up
    // open descriptors; sorting makes the visiting order independent of readdir.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    dir.reset();
    std::sort(names.begin(), names.end());
    const std::string sep = path.ends_with('/') ? "" : "/";
    for (const std::string& n : names) {
      if (!visit(path + sep + n)) return false;
    }
    return true;
  }

  bool skipSized_;
  std::string prefix_;
  size_t rootLength_;
  size_t count_ = 0;
  Variables vars_;
};

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

void logSet(std::string_view title, const Variables& vars) {
  if (!log::internal::Enabled(log::kDebug)) return;
  std::string text;
  for (const auto& [k, v] : vars) text += fmt::format(" {}:{}", k, v);
  log::Debugln(title, "map[" + (text.empty() ? text : text.substr(1)) + "]");
}

}  // namespace

// A base that does not exist is no error: lstat fails in the first visit, which returns true, and
// the set comes back empty.
Result<Variables> walkVariables(const std::string& base, bool skipSizedFiles,
                                std::string_view namePrefix) {
  const std::string root = withoutTrailingSlashes(base);
  Walker w(skipSizedFiles, namePrefix, root == "/" ? 1 : root.size() + 1);
  if (!w.visit(root)) return Error("too many files");
  return w.take();
}

Result<Variables> getVariablesFromPath(const std::string& base, bool skipSizedFiles,
                                       bool trimBase) {
  std::string prefix;
  // Base "/proc/sys/" gives the prefix "proc/sys/"; the closing slash is put back because the
  // walker's relative paths start without one. Base "/" leaves the prefix empty.
  if (!trimBase) {
    prefix = withoutTrailingSlashes(base);
    if (prefix.starts_with('/')) prefix.erase(0, 1);
    if (!prefix.empty()) prefix += '/';
  }
  return walkVariables(base, skipSizedFiles, prefix);
}

namespace {

Variables walkOrEmpty(Result<Variables> r) {
  if (!r.ok()) {
    log::Warnln("getVariables failed:", r.error().message());
    return {};
  }
  return std::move(*r);
}

}  // namespace

Variables getProcSysVariables(const sys::Roots& roots) {
  return walkOrEmpty(walkVariables(roots.Proc("sys/"), true, ""));
}

Variables getMountVariables(const sys::Roots& roots) {
  Result<std::vector<sys::stats::MountVar>> mv =
      sys::stats::GetMountVars(roots, kMaxMountValueBytes);
  if (!mv.ok()) {
    log::Println("getMountVariables():", mv.error().message());
    return {};
  }
  Variables vars;
  for (const sys::stats::MountVar& v : *mv) {
    vars[fmt::format("mount|{}|{}", v.DevPath, v.VarPath)] = v.VarValue;
  }
  logSet("Mount variables:", vars);
  return vars;
}

// Sysfs attributes report a non-zero size however short their text, so skipping sized files would
// lose them here. The fixed prefix keeps the names the same wherever roots points.
Variables getHugePageVariables(const sys::Roots& roots) {
  Variables vars = walkOrEmpty(walkVariables(roots.Sys("kernel/mm/"), false, "sys/kernel/mm/"));
  logSet("HugePages variables:", vars);
  return vars;
}

// Counts newlines: a header alone gives 1 and "false", a header and one area give 2 and "true",
// empty text gives 0 and "false".
std::string swapEnabled(std::string_view swaps) {
  return std::count(swaps.begin(), swaps.end(), '\n') >= 2 ? "true" : "false";
}

Variables getSwapVariables(const sys::Roots& roots) {
  Result<std::string> text = ReadFile(roots.Proc("swaps"));
  // An unreadable file leaves the variable out rather than reporting "false".
  if (!text.ok()) {
    log::Debugf("getSwapVariables skip: {}", text.error().message());
    return {};
  }
  Variables vars{{"swap.enabled", swapEnabled(*text)}};
  logSet("getSwapVariables variables:", vars);
  return vars;
}

Variables getNetworkAddrVariables() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::Println("getNetworkAddrVariables():", ErrnoText("getifaddrs", "", errno));
    return {};
  }
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
  // Interfaces in index order, each with its addresses in the kernel's order.
  struct Interface {
    unsigned index = 0;
    std::string name;
    std::vector<std::string> addrs;
  };
  std::vector<Interface> ifaces;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || (a->ifa_flags & IFF_UP) == 0) continue;
    // getifaddrs returns an entry per address, so an interface can turn up several times; its
    // entries are grouped by name.
    auto it = std::find_if(ifaces.begin(), ifaces.end(),
                           [&](const Interface& i) { return i.name == a->ifa_name; });
    if (it == ifaces.end()) {
      ifaces.push_back({::if_nametoindex(a->ifa_name), a->ifa_name, {}});
      it = ifaces.end() - 1;
    }
    if (a->ifa_addr == nullptr) continue;
    std::array<char, INET6_ADDRSTRLEN> text{};
    const int family = a->ifa_addr->sa_family;
    const void* raw = nullptr;
    if (family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    } else {
      continue;  // link-layer entries carry no network address
    }
    if (::inet_ntop(family, raw, text.data(), text.size()) == nullptr) {
      log::Println("getNetworkAddrVariables(): invalid IP address", family);
      return {};
    }
    it->addrs.emplace_back(text.data());
  }
  std::stable_sort(ifaces.begin(), ifaces.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  Variables vars;
  for (const Interface& i : ifaces) {
    for (size_t n = 0; n < i.addrs.size(); ++n) {
      vars[fmt::format("net.dev.{}.addr_{}.address", i.name, n)] = i.addrs[n];
    }
  }
  return vars;
}

Variables getVariables(const sys::Roots& roots) {
  Variables vars = getProcSysVariables(roots);
  for (Variables part : {getMountVariables(roots), getHugePageVariables(roots),
                         getSwapVariables(roots), getNetworkAddrVariables()}) {
    for (auto& [k, v] : part) vars[k] = std::move(v);
  }
  return vars;
}

VariablesPoster apiVariablesPoster(std::shared_ptr<api::Client> client) {
  return [client = std::move(client)](uint64_t host, const Variables& vars) {
    return client->Hosts.ReportVariables(host, vars);
  };
}

Result<std::string> currentUserName() {
  const uid_t uid = ::getuid();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns its error number instead of relying on errno, and reports an unknown uid as
  // 0 with found left null, hence the separate checks.
  const int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (err != 0)
    return Error(fmt::format("user: lookup userid {}: {}", uid, ErrnoText("getpwuid_r", "", err)));
  if (found == nullptr) return Error(fmt::format("user: unknown userid {}", uid));
  if (pw.pw_name == nullptr || pw.pw_name[0] == 0)
    return Error(fmt::format("user: userid {} has no name", uid));
  return std::string(pw.pw_name);
}

void sendVarsToAPI(const VariablesPoster& post, const Variables& extra, uint64_t host,
                   polytick::Ticker& ticker, const sys::Roots& roots) {
  Variables vars = getVariables(roots);
  // Merged before the emptiness test, so extra values are sent even when the collectors found
  // nothing.
  for (const auto& [k, v] : extra) vars[k] = v;
  if (vars.empty()) {
    log::Print("getVariables() returned an empty set");
    return;
  }
  VariablesQueue q(10);
  (void)q.Put(std::move(vars));
  // Closed beforehand because the next call runs on this thread, and this function adds no second
  // set.
  q.Close();
  SendVarsToAPI(q, post, host, ticker, false);
}

}  // namespace qn::agent::hostvars
