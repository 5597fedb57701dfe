// qn-os-metrics: the host monitoring agent.
#include <malloc.h>

#include "agent/agent.h"

int main(int argc, char** argv) {
  // A few small threads allocate little and briefly: one arena per thread would keep each
  // thread's freed memory resident, and buffers of 64 KB or more (compression windows, read
  // buffers) go back to the system when freed instead of staying in the heap.
  // The heap gives back what is free at its top once 32 KB are, and grows 16 KB at a time.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024);
  mallopt(M_TOP_PAD, 16 * 1024);
  return qn::agent::Main(argc, argv);
}
