// Whether this process runs as the child of a supervisor, which then owns the single-instance
// lock: the environment variable "__QN_SUPERVISOR" holds a non-empty value.
#pragma once

namespace qn::runtime {

// Decided once per process from the environment; the first call logs at debug level
// "IsSupervisorChild <true|false>".
bool IsSupervisorChild();

// The rule applied to a value of "__QN_SUPERVISOR" (null when unset).
bool SupervisorChildFromEnv(const char* value);

}  // namespace qn::runtime
