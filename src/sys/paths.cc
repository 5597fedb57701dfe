/*
 * Builds paths below the /proc and /sys roots: roots are cleaned of trailing slashes once, when
 * made, and Join adds the single separator on each use.
 */
#include "sys/paths.h"

#include <cstdlib>

namespace qn::sys {
namespace {

std::string Join(const std::string& root, std::string_view rel) {
  std::string out;
  out.reserve(root.size() + 1 + rel.size());
  out = root;
  // A root of "/" already ends in the separator, so "stat" gives "/stat", not "//stat".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

std::string CleanRoot(std::string_view v, std::string_view fallback) {
  if (v.empty()) return std::string(fallback);
  while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::string Roots::Proc(std::string_view rel) const { return Join(proc, rel); }
std::string Roots::Sys(std::string_view rel) const { return Join(sys, rel); }

Roots Roots::From(std::string_view proc, std::string_view sys) {
  Roots r;
  // r.proc still holds its default here and serves as the fallback.
  r.proc = CleanRoot(proc, r.proc);
  r.sys = CleanRoot(sys, r.sys);
  return r;
}

Roots Roots::FromEnvironment() {
  const char* proc = std::getenv("HOST_PROC");
  const char* sys = std::getenv("HOST_SYS");
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // one.
  return From(proc != nullptr ? proc : "", sys != nullptr ? sys : "");
}

}  // namespace qn::sys
