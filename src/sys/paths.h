// Where the kernel's /proc and /sys trees are read from. Every reader of kernel files builds its
// paths here, so that tests (and containerised deployments) can point the agent at another root.
#pragma once

#include <string>
#include <string_view>

namespace qn::sys {

// The roots, "/proc" and "/sys" unless replaced.
std::string ProcRoot();
std::string SysRoot();

// Replaces the roots; meant for start-up and tests, before collectors run. Thread-safe.
void SetRoots(std::string proc_root, std::string sys_root);

// ProcRoot() + "/" + rel, and SysRoot() + "/" + rel; `rel` has no leading slash ("stat").
std::string ProcPath(std::string_view rel);
std::string SysPath(std::string_view rel);

}  // namespace qn::sys
