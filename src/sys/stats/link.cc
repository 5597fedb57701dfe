#include "sys/stats/link.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"
#include "sys/fields.h"

namespace qn::sys::stats {
namespace {

constexpr std::array<std::string_view, 7> kOperstates = {
    "up", "down", "unknown", "dormant", "lowerlayerdown", "notpresent", "testing"};

// A speed file that could not be read is tried again after this many reads without it.
constexpr int kSpeedRetryTicks = 60;

// The longest interface name the kernel allows (IFNAMSIZ less the terminating zero).
constexpr size_t kMaxInterfaceName = 15;

// The attribute files of at most this many interfaces (the first listed) stay open, four
// descriptors each, drawn from the agent's descriptor budget.
constexpr size_t kMaxKeptLinks = 64;

// A name that can be a directory of /sys/class/net: the kernel refuses empty names, "." and
// "..", and names with '/' (any other name from outside stays below the directory).
bool usableName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxInterfaceName && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<bool> parseOperstate(std::string_view text) {
  const std::string_view word = TrimSpace(text);
  for (std::string_view s : kOperstates) {
    if (word == s) return word == "up";
  }
  return Error("operstate is not a known state");
}

Result<uint64_t> parseLinkCount(std::string_view text) {
  uint64_t v = 0;
  if (!ParseU64(TrimSpace(text), v)) return Error("not a count");
  return v;
}

Result<bool> parseLinkSpeed(std::string_view text, uint64_t& mbps) {
  const std::string_view s = TrimSpace(text);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < -1) {
    return Error("speed is not a number");
  }
  if (v < 0) return false;
  mbps = static_cast<uint64_t>(v);
  return true;
}

LinkReader::LinkReader(const Roots& roots, DescriptorBudget* budget)
    : dir_path_(roots.Sys("class/net")),
      budget_(budget != nullptr ? *budget : DescriptorBudget::Agent()),
      shortagesSeen_(DescriptorShortages()),
      buf_(64) {}

size_t LinkReader::KeptFiles() const {
  size_t n = 0;
  for (const Link& l : links_) {
    for (const KeptFd& f : l.files) n += f.valid() ? 1 : 0;
  }
  return n;
}

void LinkReader::letGo(int err) {
  shortagesSeen_ = DescriptorShortages();
  const bool wasKeeping = keeping();
  const size_t held = KeptFiles();
  for (Link& l : links_) {
    for (KeptFd& f : l.files) f.reset();
  }
  backoff_ = kShortageBackoffReads;
  if (wasKeeping && held > 0) {
    log::Warnf(
        "link state files: out of file descriptors ({}): {} kept files closed; files are opened "
        "for each read for the next {} reads",
        err == ENFILE   ? "host limit"
        : err == EMFILE ? "process limit"
                        : "seen by another reader",
        held, kShortageBackoffReads);
  }
}

void LinkReader::shed(size_t n) {
  for (auto l = links_.rbegin(); l != links_.rend() && n > 0; ++l) {
    for (KeptFd& f : l->files) {
      if (f.valid() && n > 0) {
        f.reset();
        --n;
      }
    }
  }
}

LinkReader::Got LinkReader::readAttr(Link& link, Attr attr, Error& err) {
  static constexpr std::array<const char*, kAttrs> kNames = {"operstate", "mtu", "carrier_changes",
                                                             "speed"};
  std::array<char, kMaxInterfaceName + 32> rel{};
  std::memcpy(rel.data(), link.name.data(), link.name.size());
  rel[link.name.size()] = '/';
  std::strncpy(rel.data() + link.name.size() + 1, kNames[attr], rel.size() - link.name.size() - 2);
  KeptFd& kept = link.files[attr];
  UniqueFd opened;
  if (!kept.valid()) {
    int fd = OpenKernelFd(dir_.get(), rel.data());
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      letGo(errno);  // frees the kept descriptors; try once more
      fd = OpenKernelFd(dir_.get(), rel.data());
    }
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT || e == ENODEV || e == ENXIO) return Got::kGone;
      err = Error(ErrnoText("open", dir_path_ + "/" + rel.data(), e));
      return Got::kFailed;
    }
    opened = UniqueFd(fd);
  }
  const int fd = kept.valid() ? kept.get() : opened.get();
  int e = 0;
  Error r = PreadAll(fd, buf_, rel.data(), FileShape::kOneRecord, &e);
  if (r.ok()) {
    // Without room in the budget the file is closed again here.
    if (link.keep && keeping() && opened.valid()) kept.Keep(opened, budget_);
    return Got::kText;
  }
  kept.reset();
  if (e == ENODEV || e == ENOENT || e == ENXIO) return Got::kGone;
  err = std::move(r);
  return Got::kFailed;
}

bool LinkReader::sameEntry(Link& link) {
  // The entry of /sys/class/net is a link to the device's directory: a rename moves the entry
  // with the device, and a new device under the old name comes with a new entry.
  struct ::stat st {};
  const bool found = ::fstatat(dir_.get(), link.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!found || st.st_ino != link.entry) {
    for (KeptFd& f : link.files) f.reset();
    link.entry = found ? st.st_ino : 0;
  }
  return found;
}

LinkReader::Link& LinkReader::find(std::string_view name, size_t hint) {
  if (hint < links_.size() && links_[hint].name == name) return links_[hint];
  for (Link& l : links_) {
    if (l.name == name) return l;
  }
  Link& l = links_.emplace_back();
  l.name = std::string(name);
  l.component = telemetry::ScrubMetricNameComponent(name);
  if (l.component.empty()) l.component.push_back('_');  // as the network collector names it
  return l;
}

Error LinkReader::Read(std::span<const std::string_view> names, std::vector<Value>& out) {
  out.clear();
  ++generation_;
  Error first;
  auto fail = [&](Error e) {
    if (first.ok()) first = std::move(e);
  };
  if (DescriptorShortages() != shortagesSeen_) letGo(0);
  if (backoff_ > 0) --backoff_;
  budget_.Refresh();
  shed(budget_.Excess());
  if (!dir_.valid()) {
    int fd = OpenKernelFd(AT_FDCWD, dir_path_.c_str());
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      letGo(errno);
      fd = OpenKernelFd(AT_FDCWD, dir_path_.c_str());
    }
    if (fd < 0) return Error(ErrnoText("open", dir_path_, errno));
    dir_ = UniqueFd(fd);
    keep_ = RegeneratesOnRead(dir_.get());
  }
  // First the memory of the links listed now, and only theirs, so that the entries stay in
  // place (and the components in `out` valid) while they are read. The listing is mostly in
  // the order of the read before: a name is looked for first where it was.
  for (size_t i = 0; i < names.size(); ++i) {
    if (usableName(names[i])) find(names[i], i).generation = generation_;
  }
  std::erase_if(links_, [&](const Link& l) { return l.generation != generation_; });
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (!usableName(name)) continue;
    Link& link = find(name, i);
    link.keep = i < kMaxKeptLinks;
    if (!link.keep || !keeping()) {
      for (KeptFd& f : link.files) f.reset();
    } else if (!sameEntry(link)) {
      continue;  // gone
    }
    LinkState st;
    Error err;
    Got got = readAttr(link, kOperstate, err);
    if (got == Got::kText) {
      Result<bool> up = parseOperstate(buf_.view());
      if (!up.ok()) {
        fail(up.error().Wrap(fmt::format("{} operstate", name)));
        continue;
      }
      st.up = *up;
      got = readAttr(link, kMtu, err);
    }
    if (got == Got::kText) {
      Result<uint64_t> mtu = parseLinkCount(buf_.view());
      if (!mtu.ok()) {
        fail(mtu.error().Wrap(fmt::format("{} mtu", name)));
        continue;
      }
      st.mtu = *mtu;
      got = readAttr(link, kCarrierChanges, err);
    }
    if (got == Got::kText) {
      Result<uint64_t> changes = parseLinkCount(buf_.view());
      if (!changes.ok()) {
        fail(changes.error().Wrap(fmt::format("{} carrier_changes", name)));
        continue;
      }
      st.carrier_changes = *changes;
    }
    if (got == Got::kGone) continue;
    if (got == Got::kFailed) {
      fail(std::move(err));
      continue;
    }
    const bool changed = st.up != link.last_up || st.carrier_changes != link.last_carrier;
    link.last_up = st.up;
    link.last_carrier = st.carrier_changes;
    if (!link.speed_unreadable || changed || ++link.ticks_since_speed >= kSpeedRetryTicks) {
      link.ticks_since_speed = 0;
      Error speed_err;
      if (readAttr(link, kSpeed, speed_err) == Got::kText) {
        link.speed_unreadable = false;
        Result<bool> known = parseLinkSpeed(buf_.view(), st.speed_mbps);
        if (!known.ok()) {
          fail(known.error().Wrap(fmt::format("{} speed", name)));
        } else {
          st.has_speed = *known;
        }
      } else {
        link.speed_unreadable = true;  // no speed on this link for now, which is no failure
      }
    }
    out.push_back(Value{link.component, st});
  }
  return first;
}

}  // namespace qn::sys::stats
