// What the events tests share: the agent's command line against the API sink and an aggregator
// listener in a private directory, the loopback cloud metadata settings it must run with, and the
// events of one type the sink received.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api-sink/sink.h"

namespace qn::events_test {

inline std::string BinaryDir() {
  const char* d = std::getenv("QN_BINARY_DIR");
  return d != nullptr ? d : ".";
}

// The aggregator listener printing what it receives as JSON lines, at `dir`/aggr.sock.
inline std::vector<std::string> ListenerArgs(const std::string& dir) {
  return {BinaryDir() + "/bin/qn-aggregator-listener", "-json", "-unix", dir + "/aggr.sock"};
}

// The agent writing its lock, log and fault files below `dir` and shipping to the listener at
// `dir`/aggr.sock, then `extra`.
inline std::vector<std::string> AgentArgs(const std::string& dir, const apisink::Server& sink,
                                          const std::string& token, uint64_t host,
                                          const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = {BinaryDir() + "/bin/qn-os-metrics",
                                fmt::format("--host-id={}", host),
                                "--api-token=" + token,
                                "--api-uri=" + sink.BaseURL(),
                                "--lock-dir=" + dir + "/lock",
                                "--log-dir=" + dir + "/log",
                                "--log-type=stderr",
                                "--fetch-config=false",
                                "--aggr-uri=" + dir + "/aggr.sock"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

inline const std::vector<std::string> kLoopbackMetadata = {
    "AWS_EC2_METADATA_SERVICE_ENDPOINT=http://127.0.0.1:1", "GCE_METADATA_HOST=127.0.0.1:1"};

// The bodies of the events of `type` the sink received, in order.
inline std::vector<nlohmann::json> EventsOfType(const apisink::Server& sink,
                                                const std::string& type) {
  std::vector<nlohmann::json> found;
  for (const auto& r : sink.Records()) {
    if (r.contains("body") && r["body"].is_object() && r["body"].value("type", "") == type) {
      found.push_back(r["body"]);
    }
  }
  return found;
}

}  // namespace qn::events_test
