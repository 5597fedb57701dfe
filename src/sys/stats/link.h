// Link state of network interfaces, from their attribute files in /sys/class/net/<interface>/:
// whether the link is up, its MTU, its speed and how often its carrier came and went.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "sys/fdbudget.h"
#include "sys/kfile.h"
#include "sys/paths.h"

namespace qn::sys::stats {

struct LinkState {
  bool up = false;  // operstate "up"
  uint64_t mtu = 0;
  bool has_speed = false;  // the driver knows the speed ("-1" or a read error: not)
  uint64_t speed_mbps = 0;
  uint64_t carrier_changes = 0;
};

// The contents of the attribute files. operstate: one of the kernel's words ("up", "down",
// "unknown", "dormant", "lowerlayerdown", "notpresent", "testing"); mtu and carrier_changes: a
// decimal; speed: a decimal in Mbit/s, or -1 when unknown (false, no value).
Result<bool> parseOperstate(std::string_view text);
Result<uint64_t> parseLinkCount(std::string_view text);
Result<bool> parseLinkSpeed(std::string_view text, uint64_t& mbps);

// Reads the link state of the interfaces named by the network collector's list, tick after
// tick. An interface that vanishes while it is read gives nothing and no error. A speed file
// that cannot be read (virtual links, a link that is not running) is read again once the
// link's state or carrier count changes, or after a minute. On sysfs the attribute files stay
// open from tick to tick while the descriptor budget has room for them; they are opened again when
// the name's entry in the directory is another one (the interface was renamed or replaced, and
// another took its name). When descriptors run out (EMFILE or ENFILE, here or anywhere in the
// agent) every kept file is let go and files are opened for each read for a while.
class LinkReader {
 public:
  // Reads per tick without kept files after descriptors ran out.
  static constexpr int kShortageBackoffReads = 600;

  // `budget`: the one the kept files draw from; none: the agent's.
  explicit LinkReader(const Roots& roots, DescriptorBudget* budget = nullptr);

  // One readable interface: its metric-name component (the interface name cleaned as the
  // network collector cleans it; a view valid until the next Read) and its state.
  struct Value {
    std::string_view component;
    LinkState state;
  };

  // Reads the interfaces of `names` into `out` (cleared first). Returns the first failure (a
  // directory that cannot be opened, a file that cannot be read or does not parse); the other
  // interfaces are read all the same.
  Error Read(std::span<const std::string_view> names, std::vector<Value>& out);

  // The attribute files kept open now.
  size_t KeptFiles() const;

 private:
  enum Attr { kOperstate, kMtu, kCarrierChanges, kSpeed, kAttrs };
  struct Link {
    std::string name;
    std::string component;
    uint64_t generation = 0;  // the last Read that listed it
    bool speed_unreadable = false;
    int ticks_since_speed = 0;
    bool last_up = false;
    uint64_t last_carrier = 0;
    bool keep = false;  // its files may stay open (one of the first listed)
    ino_t entry = 0;    // the directory entry the kept files were opened through
    std::array<KeptFd, kAttrs> files;
  };
  enum class Got { kText, kGone, kFailed };
  Got readAttr(Link& link, Attr attr, Error& err);
  Link& find(std::string_view name, size_t hint);
  // Whether the kept files of `link` still belong to the entry of its name (else they are let
  // go). False when the interface is gone.
  bool sameEntry(Link& link);
  // Whether files are kept at present (sysfs, and no shortage lately).
  bool keeping() const { return keep_ && backoff_ == 0; }
  // Lets every kept file go after a descriptor shortage (`err`: EMFILE or ENFILE, 0 when noted
  // by another reader) and keeps none for a while; says so once.
  void letGo(int err);
  // Closes up to `n` kept files.
  void shed(size_t n);

  std::string dir_path_;
  UniqueFd dir_;
  bool keep_ = false;  // the directory is on sysfs: attribute files stay open
  DescriptorBudget& budget_;
  uint64_t shortagesSeen_;
  int backoff_ = 0;  // reads left without kept files
  ReadBuffer buf_;
  std::vector<Link> links_;
  uint64_t generation_ = 0;
};

}  // namespace qn::sys::stats
