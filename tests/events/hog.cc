// qn-oom-hog PROCS_FILE: moves itself into the cgroup whose "cgroup.procs" is PROCS_FILE, then
// allocates and touches memory until the kernel's out-of-memory killer ends it. Gives up with
// code 3 after 4 GiB (the limit did not apply) and code 2 when it cannot join the cgroup.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qn-oom-hog PROCS_FILE\n");
    return 2;
  }
  std::FILE* procs = std::fopen(argv[1], "w");
  if (procs == nullptr || std::fprintf(procs, "%d\n", static_cast<int>(::getpid())) < 0 ||
      std::fclose(procs) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  constexpr size_t kChunk = 1 << 20;
  std::vector<char*> held;
  for (size_t total = 0; total < (size_t{4} << 30); total += kChunk) {
    char* p = static_cast<char*>(std::malloc(kChunk));
    if (p == nullptr) return 3;
    std::memset(p, 0x5a, kChunk);
    held.push_back(p);
  }
  return 3;
}
