#include "sys/paths.h"

#include <mutex>

namespace qn::sys {
namespace {

struct Roots {
  std::mutex mu;
  std::string proc = "/proc";  // guarded by mu
  std::string sys = "/sys";    // guarded by mu
};

Roots& roots() {
  static Roots r;
  return r;
}

std::string Join(std::string root, std::string_view rel) {
  root.push_back('/');
  root.append(rel);
  return root;
}

}  // namespace

std::string ProcRoot() {
  std::lock_guard lock(roots().mu);
  return roots().proc;
}

std::string SysRoot() {
  std::lock_guard lock(roots().mu);
  return roots().sys;
}

void SetRoots(std::string proc_root, std::string sys_root) {
  std::lock_guard lock(roots().mu);
  roots().proc = std::move(proc_root);
  roots().sys = std::move(sys_root);
}

std::string ProcPath(std::string_view rel) { return Join(ProcRoot(), rel); }
std::string SysPath(std::string_view rel) { return Join(SysRoot(), rel); }

}  // namespace qn::sys
