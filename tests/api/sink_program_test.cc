// The qn-api-sink program over HTTPS, driven by the API client the way the agent drives the API.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/client.h"
#include "xnet/http.h"

// Starts the built qn-api-sink binary as a child process and checks what it answers and what it
// writes. The suite first makes a certificate that lasts for its whole run. Start then spawns the
// sink, reads its address from the first line on standard error and points the API client at it,
// so it has to run before a test makes its client. Request records come from the sink's standard
// output. TearDown ends the child and closes the pipes.
extern char** environ;

namespace qn::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "sink-program-token-77";

std::string BinaryDir() {
  const char* dir = std::getenv("QN_BINARY_DIR");
  return dir ? dir : ".";
}

// Reads from `fd` until `stop` is found or `timeout` passes.
std::string ReadUntil(int fd, std::string_view stop, std::chrono::milliseconds timeout) {
  // A timeout, end of file and an error all end the loop alike and give what came so far, so
  // callers have to check the text. It may run past `stop`, since one read takes up to 4096 bytes.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.find(stop) == std::string::npos) {
    // poll gets only the time left, so a writer that trickles bytes cannot stretch the wait to a
    // full `timeout` per read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class SinkProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ =
        std::filesystem::temp_directory_path() / ("qn-api-sink-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // -nodes writes the key unencrypted, so loading it needs no passphrase.
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The sink's certificate is self-signed: accept it as an agent started with skip-certs would.
    ASSERT_TRUE(xnet::NetSetup("", false, true).ok());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void Start(std::vector<std::string> extra) {
    int out[2], err[2];
    // dup2 clears O_CLOEXEC on the copies at 1 and 2, so the child keeps those and loses the
    // original pipe ends at exec.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> args = {BinaryDir() + "/bin/qn-api-sink", "--tls-cert",
                                     (dir_ / "cert.pem").string(), "--tls-key",
                                     (dir_ / "key.pem").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers lead into the strings of `args`, so `args` must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The token travels in the environment, not among the arguments; the rest is a copy of this
    // process's environment.
    std::vector<std::string> env_store = {std::string("QN_API_SINK_TOKEN=") + kToken};
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write ends closed, a sink that dies at start gives end of file at once;
    // otherwise ReadUntil would wait its full 10 s.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    std::string ready = ReadUntil(err_, "\n", std::chrono::seconds(10));
    const std::string prefix = "qn-api-sink listening on ";
    ASSERT_EQ(ready.rfind(prefix, 0), 0u) << ready;
    // Skips the 25 characters of the prefix and stops before the line end, which leaves the bare
    // URL.
    base_url_ = ready.substr(prefix.size(), ready.find('\n') - prefix.size());
    SetBaseURL(base_url_);
  }

  // Stops the sink with SIGTERM; returns its exit status.
  int Stop() {
    // kill with -1 would signal every process this user may reach, so a test without a sink must
    // return here. Resetting `pid_` below makes a second call do nothing.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // This is the raw wait status: 0 only for a normal exit with code 0, but 15 for a sink that
    // SIGTERM itself killed.
    return status;
  }

  void TearDown() override {
    Stop();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  static inline std::filesystem::path dir_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string base_url_;
};

TEST_F(SinkProgram, RecordsEachRequestAsOneJSONLine) {
  Start({});
  EXPECT_EQ(base_url_.rfind("https://127.0.0.1:", 0), 0u) << base_url_;
  auto client = NewClient(kToken);
  Event e;
  e.Type = "Agent Startup";
  e.Digest = 42;
  Answer a = client->Events.Create(e);
  ASSERT_TRUE(a.error.ok()) << a.error.message();
  ConfigAnswer c = client->Agents.GetConfig(3, "qn-os-metrics");
  ASSERT_TRUE(c.error.ok()) << c.error.message();
  EXPECT_TRUE(c.config.empty());
  // The wrong token comes last, so that the record with "authorized":false marks the end of the
  // output awaited below.
  Answer refused = NewClient("not-the-token")->Hosts.ReportVariables(3, {{"a", "b"}});
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->status_code, 401);

  std::string lines = ReadUntil(out_, "\"authorized\":false", std::chrono::seconds(5));
  EXPECT_EQ(Stop(), 0);
  std::istringstream in(lines);
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 3u) << lines;
  EXPECT_EQ(records[0]["path"], "/api/v2/events");
  // The digest was set as the number 42 and arrives as a JSON string.
  EXPECT_EQ(records[0]["body"]["digest"], "42");
  EXPECT_EQ(records[0]["body"]["group"], "system");
  EXPECT_EQ(records[1]["method"], "GET");
  EXPECT_EQ(records[1]["route"], "config");
  EXPECT_EQ(records[2]["status"], 401);
  EXPECT_THAT(lines, Not(HasSubstr(kToken)));
  EXPECT_THAT(lines, Not(HasSubstr("not-the-token")));
}

TEST_F(SinkProgram, AnswersWithTheChosenStatusAndBody) {
  Start({"--status", "503", "--body", "maintenance"});
  auto client = NewClient(kToken);
  Answer a = client->Agents.CheckIn(3, "qn-os-metrics", AgentStatus{});
  // A 503 sets the error and still carries the response, so both can be checked.
  ASSERT_TRUE(a.response);
  EXPECT_EQ(a.response->status_code, 503);
  EXPECT_THAT(a.error.message(), HasSubstr("HTTP Status Code: 503 Service Unavailable [sending "));
}

TEST_F(SinkProgram, RefusesBadFlags) {
  // Start is not called, so `pid_` stays -1 and TearDown has nothing to stop. The shell passes on
  // the program's own exit code.
  std::string cmd = BinaryDir() + "/bin/qn-api-sink --status abc >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // popen captures standard output only, so 2>&1 is needed to see the error text.
  cmd = BinaryDir() + "/bin/qn-api-sink --tls-cert /nonexistent --tls-key /nonexistent 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 1);
  EXPECT_THAT(std::string(buf, n), HasSubstr("loading certificate /nonexistent"));
}

}  // namespace
}  // namespace qn::api
