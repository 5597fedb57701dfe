/*
 * Runs the loopback servers that the AWS tests talk to as child processes. Each constructor waits
 * until its child reports that it is up and throws if it doesn't, so a constructed object has a
 * port that can be used. Moto is told its port in advance, while the two Python scripts announce
 * theirs on stdout, where portFromBanner reads it. Moto's constructor also creates an IAM user,
 * whose key flows through Env() into both the in-process clients and the environments given to
 * other processes.
 */
#include "aws_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace qn::awstest {
namespace {

using namespace std::chrono_literals;

int portFromBanner(testing::ChildProcess& p, bool on_stdout) {
  const std::string banner = "listening on 127.0.0.1:";
  bool ok = p.WaitFor(
      [&](const std::string& out, const std::string& err) {
        return (on_stdout ? out : err).find(banner) != std::string::npos;
      },
      15s);
  if (!ok) throw std::runtime_error("peer did not start: " + p.Err());
  std::string out = on_stdout ? p.Out() : p.Err();
  return std::atoi(out.c_str() + out.find(banner) + banner.size());
}

}  // namespace

std::string SourceDir() {
  const char* d = std::getenv("QN_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

// Asks the kernel for an unused loopback port and closes the socket again before returning, so the
// caller can bind the port or use it as an address where nothing listens.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0, which tells bind to choose the port; getsockname then reads back the
  // choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Looks for an executable moto_server in each PATH directory. Empty entries are skipped, and an
// unset PATH gives false.
bool Moto::Available() {
  const char* path = std::getenv("PATH");
  for (std::string_view dirs = path != nullptr ? path : ""; !dirs.empty();) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/moto_server").c_str(), X_OK) == 0) return true;
    // For "/usr/bin:/opt/bin" the first pass leaves "/opt/bin". With no colon left the view
    // becomes empty, which ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return false;
}

Moto::Moto() {
  port_ = FreePort();
  // Three unchecked requests create the user, its policy and its key; every later request must
  // carry a valid signature of that key.
  proc_ = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{"/usr/bin/env", "moto_server", "-H", "127.0.0.1", "-p",
                               std::to_string(port_)},
      std::vector<std::string>{"INITIAL_NO_AUTH_ACTION_COUNT=3"});
  if (!proc_->WaitForErr("Running on", 20s)) {
    throw std::runtime_error("moto_server did not start: " + proc_->Err());
  }
  aws::ClientConfig cfg =
      aws::ClientConfig::FromEnvironment(aws::MapEnv({{"AWS_ENDPOINT_URL", endpoint()},
                                                      {"AWS_REGION", "us-east-1"},
                                                      {"AWS_ACCESS_KEY_ID", "bootstrap"},
                                                      {"AWS_SECRET_ACCESS_KEY", "bootstrap"},
                                                      {"AWS_EC2_METADATA_DISABLED", "true"}}));
  aws::Client iam(cfg, aws::kIAM);
  auto check = [](const auto& r) {
    if (!r.ok()) throw std::runtime_error("moto IAM set-up: " + r.error().message());
  };
  // CreateUser, PutUserPolicy and CreateAccessKey use up the three unchecked requests exactly.
  // Another request ahead of them would leave CreateAccessKey to be checked against the made-up
  // bootstrap key.
  check(iam.Query("CreateUser", "2010-05-08", {{"UserName", "qn"}}));
  check(iam.Query(
      "PutUserPolicy", "2010-05-08",
      {{"UserName", "qn"},
       {"PolicyName", "all"},
       {"PolicyDocument", R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*",)"
                          R"("Resource":"*"}]})"}}));
  auto key = iam.Query("CreateAccessKey", "2010-05-08", {{"UserName", "qn"}});
  check(key);
  key_ = key->Text({"CreateAccessKeyResult", "AccessKey", "AccessKeyId"});
  secret_ = key->Text({"CreateAccessKeyResult", "AccessKey", "SecretAccessKey"});
  if (key_.empty() || secret_.empty()) throw std::runtime_error("moto IAM set-up: no key");
}

// HOME points nowhere, so a developer's own ~/.aws files can't influence a process started with
// this environment.
std::map<std::string, std::string> Moto::Env() const {
  return {{"AWS_ENDPOINT_URL", endpoint()},      {"AWS_REGION", "us-east-1"},
          {"AWS_ACCESS_KEY_ID", key_},           {"AWS_SECRET_ACCESS_KEY", secret_},
          {"AWS_EC2_METADATA_DISABLED", "true"}, {"HOME", "/nonexistent"}};
}

aws::Client Moto::NewClient(aws::ServiceInfo service) const {
  return aws::Client(aws::ClientConfig::FromEnvironment(aws::MapEnv(Env())), service);
}

FakeImds::FakeImds(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/env", "python3",
                                SourceDir() + "/tests/cloud/aws/fake_imds.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<testing::ChildProcess>(argv);
  port_ = portFromBanner(*proc_, true);
}

Scripted::Scripted(const std::string& answers_json) {
  char tmpl[] = "/tmp/qn-scripted-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  file_ = tmpl;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the script starts.
  std::ofstream(file_) << answers_json;
  proc_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
      "/usr/bin/env", "python3", SourceDir() + "/tests/cloud/aws/scripted_http.py", file_});
  port_ = portFromBanner(*proc_, true);
}

Scripted::~Scripted() { ::unlink(file_.c_str()); }

// Counts the "request " marks in the script's stderr. The log can lag behind an answer already
// received, so callers wait for the number they expect.
int Scripted::Requests() {
  std::string err = proc_->Err();
  int n = 0;
  for (size_t at = err.find("request "); at != std::string::npos;
       at = err.find("request ", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace qn::awstest
