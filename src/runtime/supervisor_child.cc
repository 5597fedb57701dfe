/*
 * Applies the non-empty test to the environment under a once_flag, so concurrent first callers
 * wait for one getenv and then share its result.
 */
#include "runtime/supervisor_child.h"

#include <cstdlib>
#include <mutex>

#include "log/log.h"

namespace qn::runtime {

bool SupervisorChildFromEnv(const char* value) { return value != nullptr && value[0] != '\0'; }

bool IsSupervisorChild() {
  static std::once_flag once;
  static bool child = false;
  std::call_once(once, [] {
    child = SupervisorChildFromEnv(std::getenv("__QN_SUPERVISOR"));
    log::Debugf("IsSupervisorChild {}", child);
  });
  return child;
}

}  // namespace qn::runtime
