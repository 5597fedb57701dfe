// libFuzzer target of the configuration-file reader: whatever a configuration file holds,
// reading it gives option values or an error, never a crash. Seeds: tests/fuzz/config_file/.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

struct Exited {};

// The input as a file: an anonymous memory file, named by its /proc/self/fd path.
const std::string& WriteInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("config", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  const std::string& path = WriteInput(data, size);

  // Options of every kind the agent registers.
  std::string log_level = "4";
  int64_t host_id = 0;
  uint64_t max_processes = 0;
  double threshold = 0;
  bool dry_run = false;
  std::chrono::nanoseconds timeout = 5s;
  qn::config::StringSlice uris{{"/run/a.sock", "127.0.0.1:8034"}};

  std::ostringstream out;
  qn::config::Config c;
  c.Name = "qn-fuzz";
  c.EnvPrefix = "QN_FUZZ";
  c.ConfigFile = path;
  c.Stdout = [&out](std::string_view s) { out << s; };
  c.Exit = [](int) { throw Exited{}; };
  c.Environ = [] { return std::vector<std::string>{}; };
  // A file may name a parameter store; nothing is ever asked for outside this process.
  c.MakeParameterStoreClient = [] {
    return qn::Result<std::unique_ptr<qn::config::ParameterStoreClient>>(qn::Error("offline"));
  };
  c.Init();
  c.Add(&log_level, "log-level", "Logging level");
  c.Add(&host_id, "host-id", "Host id");
  c.Add(&max_processes, "max-processes", "Processes");
  c.Add(&threshold, "disk-full-threshold-warn", "Threshold");
  c.Add(&dry_run, "dry-run", "Dry run");
  c.Add(&timeout, "robust-timeout", "Time-out");
  c.Add(&uris, "aggr-uri", "Aggregator");
  try {
    (void)c.Parse(std::vector<std::string>{});
    (void)c.CurrentConfig();
  } catch (const Exited&) {
    // "help" or "version" set from the file: the usage text was written.
  }
  return 0;
}
