// Software RAID arrays of /proc/mdstat: for each array its member disks, how many of them are
// in service, and the progress of a resync or recovery.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::sys::stats {

struct MdArray {
  std::string_view name;  // "md0": a view into the parsed text
  bool active = false;    // running ("active"), or assembled but not started ("inactive")
  // From the "[total/in service]" status of a redundant array; otherwise the member disks
  // listed, of which none are in service in an inactive array and all but faulty ones and
  // spares in an active one (RAID0, linear).
  uint32_t disks_total = 0;
  uint32_t disks_active = 0;
  // While a resync or a recovery runs, or waits to ("resync=PENDING", "resync=DELAYED", at 0):
  // its progress in percent. A reshape or a check is not a resync.
  bool syncing = false;
  double sync_percent = 0;
};

// Parses /proc/mdstat into `out` (cleared first; its capacity is reused). A file without arrays
// gives none. Errors: "no Personalities line", "no unused devices line" (a cut file), "line <n>:
// ..." for an array line or a status that does not parse.
Error parseMdstat(std::string_view text, std::vector<MdArray>& out);

}  // namespace qn::sys::stats
