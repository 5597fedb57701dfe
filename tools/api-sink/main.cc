// qn-api-sink: a local stand-in for the monitoring service's API (see sink.h).
//
//   qn-api-sink [--listen 127.0.0.1:0] [--token TOKEN] [--tls-cert FILE --tls-key FILE]
//               [--prefix /api] [--status N] [--body TEXT] [--delay DURATION]
//               [--fill TEXT --fill-bytes N] [--config-json JSON] [--out FILE]
//
// The token may also come from the environment variable QN_API_SINK_TOKEN (kept off the command
// line). Once listening it writes "qn-api-sink listening on <base URL>" to standard error; each
// request then becomes one JSON line on standard output (or --out). SIGINT or SIGTERM stop it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "api-sink/sink.h"
#include "base/text.h"

namespace {

int Usage(const std::string& problem) {
  std::cerr << "qn-api-sink: " << problem << "\n"
            << "usage: qn-api-sink [--listen ADDR:PORT] [--token TOKEN] [--tls-cert FILE "
               "--tls-key FILE] [--prefix PATH] [--status N] [--body TEXT] [--delay DURATION] "
               "[--fill TEXT --fill-bytes N] [--config-json JSON] [--out FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qn::apisink::Options options;
  if (const char* t = std::getenv("QN_API_SINK_TOKEN")) options.token = t;
  qn::apisink::Reply reply;
  bool custom_reply = false;
  std::string out_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage("a local API sink for the agent");
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--token") {
      options.token = value;
    } else if (arg == "--tls-cert") {
      options.cert_file = value;
    } else if (arg == "--tls-key") {
      options.key_file = value;
    } else if (arg == "--prefix") {
      options.prefix = value;
    } else if (arg == "--config-json") {
      options.config_json = value;
    } else if (arg == "--out") {
      out_path = value;
    } else if (arg == "--status") {
      qn::Result<uint64_t> n = qn::ParseUint(value, 10, 16);
      if (!n.ok() || *n < 100 || *n > 999) return Usage("bad status " + value);
      reply.status = static_cast<int>(*n);
      custom_reply = true;
    } else if (arg == "--body") {
      reply.body = value;
      custom_reply = true;
    } else if (arg == "--fill") {
      reply.fill = value;
      custom_reply = true;
    } else if (arg == "--fill-bytes") {
      qn::Result<uint64_t> n = qn::ParseUint(value, 10, 64);
      if (!n.ok()) return Usage("bad fill size " + value);
      reply.fill_bytes = *n;
      custom_reply = true;
    } else if (arg == "--delay") {
      qn::Result<std::chrono::nanoseconds> d = qn::ParseDuration(value);
      if (!d.ok()) return Usage(d.error().message());
      reply.delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      custom_reply = true;
    } else {
      return Usage("unknown flag " + arg);
    }
  }
  if (custom_reply) options.default_reply = reply;

  FILE* out = stdout;
  if (!out_path.empty()) {
    out = std::fopen(out_path.c_str(), "a");
    if (out == nullptr) return Usage("cannot open " + out_path);
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = qn::apisink::Server::Start(options);
  if (!server.ok()) {
    std::cerr << "qn-api-sink: " << server.error().message() << "\n";
    return 1;
  }
  (*server)->OnRecord([out](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  });
  std::cerr << "qn-api-sink listening on " << (*server)->BaseURL() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  if (out != stdout) std::fclose(out);
  return 0;
}
