// Where the kernel's /proc and /sys trees are read from. The roots are one value, built once at
// start-up (from HOST_PROC and HOST_SYS when set, as in a container that mounts the host's trees
// elsewhere) and handed to every reader of kernel files; tests point them at fixture trees.
#pragma once

#include <string>
#include <string_view>

namespace qn::sys {

struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";

  // proc + "/" + rel, and sys + "/" + rel; `rel` has no leading slash ("stat").
  std::string Proc(std::string_view rel) const;
  std::string Sys(std::string_view rel) const;

  // The roots given by the environment variables HOST_PROC and HOST_SYS; an unset or empty
  // variable keeps the default. Trailing slashes are dropped ("/" stays "/").
  static Roots FromEnvironment();
  // The same from given values (empty means the default).
  static Roots From(std::string_view proc, std::string_view sys);
};

}  // namespace qn::sys
