// Disk-usage collector: space and inodes of every local file system mounted, one entry per
// device, under "os.disk.<device>." plus host-wide sums (GetDisksUsage); and the per-mount
// settings reported as host variables (GetMountVars).
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkin/checkin.h"
#include "sys/stats/collector.h"
#include "sys/stats/mountprobe.h"

namespace qn::sys::stats {

// One line of /proc/mounts that names a local file system, its fields decoded ("\040" is a
// blank): device, mount point, type, options, and whatever follows.
struct MountLine {
  std::vector<std::string> Parts;
};

// Reads the lines of /proc/mounts that may be reported: comment lines (those beginning with
// "#") and empty lines are skipped, as are ignored file-system types, network devices (a ":"
// or "//" in the device) and mount points holding "/aufs/". Error: "Unexpected number of
// elements in line from /proc/mounts: <n> - <quoted line>".
Result<std::vector<MountLine>> parseProcMounts(std::string_view text);

// One usable mount.
struct mountInfo {
  std::vector<std::string> Parts;
  struct ::stat Stat {};    // of the mount point (its device number is used)
  struct ::statfs Data {};  // of the file system
  bool swap = false;
  bool readOnly = false;
};
// Usable mounts in /proc/mounts order, one per device: the first mount of a device number wins
// (bind and repeated mounts are reported once), and a device path ("/dev/sda2") already taken
// is skipped too (btrfs subvolumes each have their own device number).
using MountTable = std::vector<mountInfo>;

// Where the host's mounts are seen from. In a mount namespace of its own (a service unit with a
// read-only system or a private /tmp, a container given the host's /proc as HOST_PROC) the
// agent sees file systems remounted read-only, or hidden, or mounts that exist only for it. The
// mount table of the host's first process, and its mount points reached through that process's
// root, show the file systems as the host has them.
struct MountView {
  std::string mounts;  // the mount table to read
  std::string prefix;  // put before a mount point for stat and statfs ("" for the agent's own)
  bool host = false;   // whether this is another process's view
  // Set when the agent's own view is taken although the host's may differ: what is known of
  // both mount namespaces and why the host's view is not used, for the operator.
  std::string note;
};

// The view of process `pid` (the host's first process) when its mount namespace differs from
// the agent's and its mount table and root can be read (root, or CAP_SYS_PTRACE); the agent's
// own view (<proc>/mounts) otherwise.
MountView hostMountView(const Roots& roots, int pid = 1);

// The mount table of a /proc/mounts text; mount points that cannot be stat'ed are left out, as
// are those whose calls did not answer within the prober's deadline (without a prober, the calls
// are made here and may block). Mount points are stat'ed below `prefix` (see MountView).
Result<MountTable> getMountStatsLinux(std::string_view text, MountProber* prober = nullptr,
                                      std::string_view prefix = {});

// The "os.disk." values of a mount table and their host-wide sums (present even when the table
// is empty).
telemetry::PointMap parseDiskUsageLinux(const MountTable& table);
// The same into `out`, reusing its spare entries.
void parseDiskUsageLinux(const MountTable& table, telemetry::Sample& out);

// The collector: one sample per tick (on the queue the event detectors read); Ok after a sample
// was sent, Error (empty message) otherwise. Reads the host's view (hostMountView). None (it has
// said why) when the mount table is missing, unreadable or empty at start.
std::unique_ptr<collect::Collector> NewDisksUsage(uint64_t host, const Roots& roots);
void GetDisksUsage(SampleQueue& out, uint64_t host, TickQueue& ticks, checkin::State& state,
                   const Roots& roots);

// A setting of a mount.
struct MountVar {
  std::string DevPath;   // the mount point
  std::string VarPath;   // "queue/scheduler", "queue/read_ahead_kb", "config", "fs_type"
  std::string VarValue;  // its value

  friend bool operator==(const MountVar&, const MountVar&) = default;
};

// The I/O scheduler and read-ahead of each mount's block device (from <sys>/dev/block/MAJ:MIN,
// or its disk's for a partition) when at most `max_len` bytes long, its mount options and its
// file-system type. A mount without a block device (major 0: FUSE, tracefs, NFS...) yields
// nothing and no warning; a block device missing from <sys> is warned about. Errors: "Invalid
// stat filename: <path>" and those of the mount table.
Result<std::vector<MountVar>> GetMountVars(const Roots& roots, size_t max_len);

}  // namespace qn::sys::stats
