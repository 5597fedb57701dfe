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
// open from tick to tick; they are opened again when the name's entry in the directory is
// another one (the interface was renamed or replaced, and another took its name).
class LinkReader {
 public:
  explicit LinkReader(const Roots& roots);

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
    bool keep = false;  // its files stay open
    ino_t entry = 0;    // the directory entry the kept files were opened through
    std::array<UniqueFd, kAttrs> files;
  };
  enum class Got { kText, kGone, kFailed };
  Got readAttr(Link& link, Attr attr, Error& err);
  Link& find(std::string_view name, size_t hint);
  // Whether the kept files of `link` still belong to the entry of its name (else they are let
  // go). False when the interface is gone.
  bool sameEntry(Link& link);

  std::string dir_path_;
  UniqueFd dir_;
  bool keep_ = false;  // the directory is on sysfs: attribute files stay open
  ReadBuffer buf_;
  std::vector<Link> links_;
  uint64_t generation_ = 0;
};

}  // namespace qn::sys::stats
