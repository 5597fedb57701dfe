/*
 * Counts the open descriptors of a process or of the whole host, and parses the kernel's
 * context-switch and scheduler counters. A process's descriptors are the entries of its fdinfo
 * directory, counted from raw getdents64 records when a one-time probe shows that this works, and
 * through readdir otherwise. The text readers share one pattern: read a file into a buffer, then
 * hand the text to a strict parser that rejects incomplete input. Failures become zero, an empty
 * optional or a default mark, never a partly parsed result.
 */
#include "sys/ps/fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <cstring>
#include <memory>

#include "base/unique_fd.h"
#include "sys/paths.h"
#include "sys/ps/psdata.h"

namespace qn::sys::ps {
namespace {

constexpr size_t kDentBufSize = 262144;
// A record has 19 bytes of header (8 + 8 + 2 + 1), then a name of at least one character and its
// terminator: 21.
constexpr size_t kMinDirent = 21;

// One buffer for the whole process, overwritten by each getdents64 call, so raw counts must run
// one at a time.
alignas(8) unsigned char dentBuf[kDentBufSize];

bool probeDentCount();

UniqueFd openDir(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

std::string fdinfoPath(const sys::Roots& roots, uint32_t pid) {
  return roots.Proc(fmt::format("{}/fdinfo", pid));
}

uint32_t listCount(UniqueFd dirfd) {
  DIR* d = ::fdopendir(dirfd.get());
  // On failure the stream has not taken the descriptor, so dirfd still owns it.
  if (d == nullptr) return 0;
  dirfd.release();  // owned by the stream now
  std::unique_ptr<DIR, int (*)(DIR*)> owner(d, ::closedir);
  uint32_t n = 0;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  return errno != 0 ? 0 : n;
}

}  // namespace

// Reads fd from its current position to the end, so it needs a freshly opened directory. The two
// entries "." and ".." are taken off: 7 records mean 5 descriptors. Any error or malformed record
// gives 0, even after some records were counted.
int32_t getDentCount(int fd) {
  int32_t count = 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, dentBuf, kDentBufSize);
    if (n < static_cast<long>(kMinDirent) || n > static_cast<long>(kDentBufSize)) {
      // Only n == 0 is the regular end; a negative n is a failed call.
      if (n != 0 || count < 2) return 0;
      return count - 2;
    }
    size_t off = 0;
    const size_t len = static_cast<size_t>(n);
    while (off < len) {
      if (len < off + kMinDirent) return 0;
      uint16_t reclen;
      // The record length follows two 8-byte fields, hence offset 16.
      std::memcpy(&reclen, dentBuf + off + 16, sizeof(reclen));
      // A length of 0 would keep off in place and loop forever.
      if (reclen <= 20) return 0;
      ++count;
      off += reclen;
    }
  }
}

bool getDentCountWorks() {
  static const bool works = probeDentCount();
  return works;
}

uint32_t countDirectoryEntries(UniqueFd d) {
  if (!d) return 0;
  if (!getDentCountWorks()) return listCount(std::move(d));
  int flags = ::fcntl(d.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(d.get(), F_SETFL, flags & ~O_NONBLOCK);
  return static_cast<uint32_t>(getDentCount(d.get()));
}

uint32_t listFileDescriptorCount(const sys::Roots& roots, uint32_t pid) {
  UniqueFd d = openDir(fdinfoPath(roots, pid));
  if (!d) return 0;
  return listCount(std::move(d));
}

uint32_t getFileDescriptorCount(const sys::Roots& roots, uint32_t pid) {
  return countDirectoryEntries(openDir(fdinfoPath(roots, pid)));
}

namespace {

bool probeDentCount() {
  // A property of the running kernel, probed on the agent's own descriptors, which /proc/self
  // names whatever tree the host's processes are read from.
  UniqueFd d = openDir("/proc/self/fdinfo");
  if (!d) return false;
  // The directory opened here is itself a descriptor of this process, so a working count is at
  // least 1.
  return getDentCount(d.get()) > 0;
}

// The whole token must be a number: "12x" stops at the x and fails, as do an empty token, a sign
// and a value beyond 64 bits. v may be changed even on failure.
bool parseU64(std::string_view t, uint64_t& v) {
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() && !t.empty();
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The next whitespace-separated token of `s`, consumed.
std::string_view nextToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  size_t start = i;
  while (i < s.size() && !isSpace(s[i])) ++i;
  // With nothing but blanks left the token is empty, which parseU64 rejects; that is how a line
  // with too few fields fails.
  std::string_view t = s.substr(start, i - start);
  s.remove_prefix(i);
  return t;
}

}  // namespace

// Takes the first two fields of the first line and ignores the rest: "1200\t200\t5000\n" gives
// 1000.
std::optional<uint64_t> parseFileNr(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;  // no complete line
  std::string_view line = text.substr(0, nl);
  uint64_t allocated = 0, free = 0;
  if (!parseU64(nextToken(line), allocated) || !parseU64(nextToken(line), free)) {
    return std::nullopt;
  }
  return allocated - free;
}

uint64_t getTotalFileDescriptorCount(const sys::Roots& roots) {
  KernelFile fileNr(roots.Proc("sys/fs/file-nr"), FileShape::kOneRecord);
  ReadBuffer buf(128);
  return getTotalFileDescriptorCount(fileNr, buf);
}

// A result of 0 can also mean a failed read or parse; openErrno, when given, is set on every call
// and reports the open alone.
uint64_t getTotalFileDescriptorCount(KernelFile& fileNr, ReadBuffer& buf, int* openErrno) {
  const KernelFile::Outcome r = fileNr.Read(buf);
  if (openErrno != nullptr) *openErrno = r.open_errno;
  if (!r.open.ok() || !r.read.ok()) return 0;
  return parseFileNr(buf.view()).value_or(0);
}

// Needs both counters, in either order, and stops reading once it has them. The prefixes are
// matched at the line start, so the nonvoluntary line is not taken for the voluntary one.
std::optional<ContextSwitchCounts> parseContextSwitches(std::string_view text) {
  static constexpr std::string_view kVol = "voluntary_ctxt_switches:\t";
  static constexpr std::string_view kNonvol = "nonvoluntary_ctxt_switches:\t";
  ContextSwitchCounts c;
  bool haveVol = false, haveNonvol = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // a last line without a newline is not complete
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    uint64_t* target = nullptr;
    std::string_view rest;
    if (line.starts_with(kVol)) {
      target = &c.voluntary;
      rest = line.substr(kVol.size());
      haveVol = true;
    } else if (line.starts_with(kNonvol)) {
      target = &c.nonvoluntary;
      rest = line.substr(kNonvol.size());
      haveNonvol = true;
    } else {
      continue;
    }
    if (!parseU64(trim(rest), *target)) return std::nullopt;
    if (haveVol && haveNonvol) return c;
  }
  return std::nullopt;
}

std::optional<ContextSwitchCounts> readContextSwitches(const sys::Roots& roots, uint32_t pid) {
  static thread_local ReadBuffer buf(4096);
  ReadResult r = ReadPath(roots.Proc(fmt::format("{}/status", pid)), buf, FileShape::kOneRecord);
  if (!r.ok()) return std::nullopt;
  return parseContextSwitches(r.text);
}

std::optional<ContextSwitchCounts> readContextSwitches(PidFiles& files, uint32_t pid) {
  static thread_local ReadBuffer buf(4096);
  ReadResult r = files.Read(pid, PidFiles::kStatus, buf);
  if (!r.ok()) return std::nullopt;
  return parseContextSwitches(r.text);
}

// Returns zeros on failure; readContextSwitches keeps that case distinct.
std::pair<uint64_t, uint64_t> getContextSwitches(const sys::Roots& roots, uint32_t pid) {
  std::optional<ContextSwitchCounts> c = readContextSwitches(roots, pid);
  if (!c) return {0, 0};
  return {c->voluntary, c->nonvoluntary};
}

SchedMark parseSchedstat(std::string_view text) {
  SchedMark m;
  // Without the final newline the last number could be cut short and still parse, so such text
  // gives a default mark. "100 200 3\n" gives runNs 100, waitNs 200 and slices 3.
  if (text.empty() || text.back() != '\n') return {};
  if (!parseU64(nextToken(text), m.runNs) || !parseU64(nextToken(text), m.waitNs) ||
      !parseU64(nextToken(text), m.slices)) {
    return {};
  }
  return m;
}

bool schedMarksWork() {
  static const bool works = [] {
    ReadBuffer buf(128);
    ReadResult r = ReadPath("/proc/self/schedstat", buf, FileShape::kOneRecord);
    return r.ok() && parseSchedstat(r.text).known();
  }();
  return works;
}

SchedMark readSchedMark(PidFiles& files, uint32_t pid) {
  if (!schedMarksWork()) return {};
  static thread_local ReadBuffer buf(128);
  ReadResult r = files.Read(pid, PidFiles::kSchedstat, buf);
  return r.ok() ? parseSchedstat(r.text) : SchedMark{};
}

bool CompContextSwitches::operator()(programData& a, programData& b) const {
  auto [av, an] = data->ContextSwitches(a, *files, now);
  auto [bv, bn] = data->ContextSwitches(b, *files, now);
  return av + an <= bv + bn;
}

}  // namespace qn::sys::ps
