// Host variables: the flat name → value inventory of a host (kernel tunables under /proc/sys,
// memory-management settings under /sys/kernel/mm, per-mount settings, whether swap is on, the
// addresses of the interfaces that are up) that the agent reports to the API once per start.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/error.h"
#include "core/polytick/polytick.h"
#include "sys/paths.h"

namespace qn::agent::hostvars {

using Variables = std::map<std::string, std::string>;

// A walk that meets this many entries is abandoned ("too many files").
inline constexpr size_t kMaxWalkEntries = 10000;
// A value is one line of at most this many bytes, newline included.
inline constexpr size_t kMaxLineBytes = 201;
// Longer names are dropped.
inline constexpr size_t kMaxNameBytes = 64;
// Mount settings longer than this are left out.
inline constexpr size_t kMaxMountValueBytes = 200;

// Walks `base` depth-first in lexical order and keeps every one-line file that everyone may read
// as a variable: its path below `base` with "/" turned into ".", prefixed by `namePrefix`, then
// scrubbed. Links, devices, pipes and sockets are never followed or read; names holding "secret"
// are skipped, as are "binfmt_misc" directories and a few tunables that are costly or useless to
// read. With `skipSizedFiles` a file reporting a non-zero size is skipped (kernel tunables report
// zero). Fails with "too many files" (and no variables) at the 10,000th entry.
Result<Variables> walkVariables(const std::string& base, bool skipSizedFiles,
                                std::string_view namePrefix);

// The same with the name taken as the path without `base` (trimBase) or without its first byte.
Result<Variables> getVariablesFromPath(const std::string& base, bool skipSizedFiles, bool trimBase);

// The parts of the set; each returns none (after a log line) when its source fails.
Variables getProcSysVariables(const sys::Roots& roots);
Variables getMountVariables(const sys::Roots& roots);
Variables getHugePageVariables(const sys::Roots& roots);
Variables getSwapVariables(const sys::Roots& roots);
Variables getNetworkAddrVariables();

// "swap.enabled" from the text of /proc/swaps: a header and at least one area means "true".
std::string swapEnabled(std::string_view swaps);

// The whole set: /proc/sys, mounts, /sys/kernel/mm, swap, network addresses (later parts
// overwrite earlier ones on equal names).
Variables getVariables(const sys::Roots& roots);

// Sends one batch of variables for a host; the answer of the host-variables endpoint.
using VariablesPoster = std::function<api::Answer(uint64_t host, const Variables& vars)>;
VariablesPoster apiVariablesPoster(std::shared_ptr<api::Client> client);

// The login name of the process's user (the "osUsername" start-up fact), or why there is none.
Result<std::string> currentUserName();

// Collects getVariables, merges `extra` over it and hands the set to SendVarsToAPI through a
// one-shot queue, which returns after the first successful send (or when the ticker stops). An
// empty set is logged ("getVariables() returned an empty set") and not sent.
void sendVarsToAPI(const VariablesPoster& post, const Variables& extra, uint64_t host,
                   polytick::Ticker& ticker, const sys::Roots& roots);

}  // namespace qn::agent::hostvars
