// Real and fake AWS peers on loopback for tests: moto's server with signature checking on
// (and an IAM user whose key the tests sign with), the fake instance-metadata service and a
// scripted HTTP server for answers moto never gives (throttling, broken bodies).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "cloud/aws/client.h"

namespace qn::awstest {

// moto_server on 127.0.0.1 with every signature checked once the IAM user exists.
class Moto {
 public:
  // Whether moto_server is on PATH (it comes with the machine's Python, not with Debian).
  static bool Available();
  Moto();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& accessKey() const { return key_; }
  const std::string& secretKey() const { return secret_; }
  // An environment that points every service at moto and signs with the user's key; the
  // metadata service is disabled.
  std::map<std::string, std::string> Env() const;
  aws::Client NewClient(aws::ServiceInfo service) const;

 private:
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> proc_;
  std::string key_, secret_;
};

// A suite sharing one moto server, started before its first test; its tests skip where
// moto_server is not on PATH.
class MotoSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Moto::Available()) moto_ = new Moto();
  }
  static void TearDownTestSuite() {
    delete moto_;
    moto_ = nullptr;
  }
  void SetUp() override {
    if (moto_ == nullptr) GTEST_SKIP() << "moto_server is not on PATH";
  }
  static inline Moto* moto_ = nullptr;
};

// The fake instance-metadata service (tests/cloud/aws/fake_imds.py) with the given arguments.
class FakeImds {
 public:
  explicit FakeImds(std::vector<std::string> args = {});
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() { return proc_->Err(); }

 private:
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> proc_;
};

// scripted_http.py with the given answers (a JSON list of {"status","body","delay"}).
class Scripted {
 public:
  explicit Scripted(const std::string& answers_json);
  ~Scripted();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Requests();

 private:
  std::string file_;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> proc_;
};

int FreePort();
std::string SourceDir();

}  // namespace qn::awstest
