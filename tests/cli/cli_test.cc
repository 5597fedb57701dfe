// Runs the real qn-os-metrics binary and checks what it prints and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr char kToken[] = "tok-SECRET-4711";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string Binary() {
  const char* dir = std::getenv("QN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bin/qn-os-metrics";
}

// Runs the agent with `args` and exactly the environment `env`; kills it after 10 seconds.
Outcome RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argv_s = {Binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  if (open_fds > 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qn-cli-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    empty_conf_ = Write("empty.conf", "{}");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // The environment of every run: no QN_ variables of the caller, and configuration files
  // under the test's own directory so that /etc is never read.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QN_CONFIG_FILE=" + empty_conf_};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string dir_;
  std::string empty_conf_;
};

// One log line: date, time, the level word and the process id.
std::regex FatalLine(const std::string& text) {
  return std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[\d+\] )" + text + "\n");
}

std::string Escape(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST_F(CliTest, RequiredOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 3, "api-token flag required."},
      {"host id only", {"--host-id=5"}, 3, "api-token flag required."},
      {"token only", {"--api-token", kToken}, 1, "host-id flag required."},
  };
  for (const auto& c : cases) {
    Outcome o = RunAgent(c.args, Env());
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_TRUE(std::regex_match(o.err, FatalLine(Escape(c.line)))) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
  }
  // With both, the checks pass and start-up goes on to fetch the configuration, here from a
  // loopback port where nothing listens.
  Outcome o = RunAgent(
      {"-api-token=" + std::string(kToken), "-host-id", "42", "--api-uri=http://127.0.0.1:1/api"},
      Env());
  EXPECT_EQ(o.code, 7);
  EXPECT_TRUE(std::regex_search(o.err, FatalLine("failed to get config from the API: .*")))
      << o.err;
  EXPECT_EQ(o.err.find(kToken), std::string::npos);
}

TEST_F(CliTest, UsageTexts) {
  Outcome help = RunAgent({"--help", "--api-token", kToken}, Env());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  const std::string& h = help.out;
  EXPECT_TRUE(h.starts_with("qn-os-metrics is ")) << h;
  for (const std::string& line : std::vector<std::string>{
           "\n  -api-token=\"\"                The token to use for API communications\n",
           "\n  -aggr-uri=\"/var/run/quenlo/qn-aggregator/ipc.gob,127.0.0.1:8034\"\n" +
               std::string(31, ' ') + "The URI of the Quenlo qn-aggregator agent\n",
           "\n  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n",
           "\n  -cloud-tags-interval=\"30m0s\" Synchronization time interval before triggering "
           "another tag fetching\n",
           "\n\n  Flag                         Current value\n" + std::string(44, '-') + "\n",
           "\n  -api-token                   \"<sensitive>\"\n",
           "\n  -help                        \"true\"\n",
       }) {
    EXPECT_NE(h.find(line), std::string::npos) << line;
  }
  for (const std::string& hidden :
       std::vector<std::string>{"-dry-run", "-h=", "-h ", "-help-secret", "-build-version",
                                "-robust-rate", "-count-file-descriptors"}) {
    EXPECT_EQ(h.find("  " + hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(h.find(kToken), std::string::npos);

  Outcome secret = RunAgent({"--help-secret"}, Env());
  EXPECT_EQ(secret.code, 0);
  EXPECT_NE(secret.out.find("\n  -dry-run="), std::string::npos);
  EXPECT_NE(secret.out.find("\n  -h                           \"false\"\n"), std::string::npos);
  auto rows = [](const std::string& text) {
    size_t dashes = text.find(std::string(44, '-'));
    return std::count(text.begin() + static_cast<long>(dashes), text.end(), '\n') - 1;
  };
  EXPECT_EQ(rows(h), 28);
  EXPECT_EQ(rows(secret.out), 45);

  Outcome json = RunAgent({"--help-json"}, Env());
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  auto doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "version", "synopsis", "buildVersion", "options"}));
  EXPECT_EQ(doc["name"], "qn-os-metrics");
  EXPECT_EQ(doc["version"], "1.8.284");
  ASSERT_EQ(doc["options"].size(), 28u);
  EXPECT_EQ(doc["options"][0].dump(),
            R"({"name":"aggr-bin-proto","description":"Use the binary protocol when sending to )"
            R"(qn-aggregator","default":"true"})");
}

TEST_F(CliTest, VersionAndLicense) {
  std::string broken = Write("broken.conf", "{");
  // The version options end before the environment and the files are read.
  Outcome v = RunAgent({"--version"}, Env({"QN_CONFIG_FILE=" + broken}));
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "qn-os-metrics version 1.8.284\n");
  EXPECT_EQ(v.err, "");

  Outcome b = RunAgent({"-build-version"}, Env());
  EXPECT_EQ(b.code, 0);
  EXPECT_TRUE(std::regex_match(b.out, std::regex("# Built \\S+ \\S+ ([0-9a-f]{40}|unknown)\n")))
      << b.out;

  Outcome l = RunAgent({"--license"}, Env());
  EXPECT_EQ(l.code, 0);
  EXPECT_TRUE(l.out.starts_with("qn-os-metrics")) << l.out;
  for (const char* part : {"libcurl", "OpenSSL", "zlib", "nlohmann", "{fmt}"}) {
    EXPECT_NE(l.out.find(part), std::string::npos) << part;
  }
}

TEST_F(CliTest, SourcesCombineInOrder) {
  std::string first = Write("first.conf", R"({"log-level": 3, "log-dir": "/first/",
      "proxy-uri": "http://127.0.0.1:3128", "max-processes": 7, "lock-dir": "/first-lock"})");
  std::string second =
      Write("second.conf", R"({"lock-dir": "/second-lock", "tags-sync-mode": "mirror"})");
  Outcome o = RunAgent({"--log-level=6", "-h"},
                       Env({"QN_CONFIG_FILE=" + first + "," + second, "QN_LOG_LEVEL=2",
                            "QN_Log_Dir=/env/", "QN_MAX_PROCESSES=abc", "QN_NO_SUCH_OPTION=1"}));
  ASSERT_EQ(o.code, 0) << o.err;
  for (const std::string& row : std::vector<std::string>{
           "  -log-level                   \"6\"\n",
           "  -log-dir                     \"/env/\"\n",
           "  -proxy-uri                   \"http://127.0.0.1:3128\"\n",
           "  -max-processes               \"7\"\n",
           "  -lock-dir                    \"/first-lock\"\n",
           "  -tags-sync-mode              \"mirror\"\n",
       }) {
    EXPECT_NE(o.out.find(row), std::string::npos) << row;
  }
}

TEST_F(CliTest, BadInputEndsWithItsError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string file;  // configuration file content; empty for none
    std::string line;  // the fatal line's text
  };
  const std::vector<Case> cases = {
      {"unknown flag", {"--bogus"}, "", "flag provided but not defined: -bogus"},
      {"missing argument", {"--api-token"}, "", "flag needs an argument: -api-token"},
      {"bad syntax", {"---x"}, "", "bad flag syntax: ---x"},
      {"wrong type",
       {"--host-id=x1"},
       "",
       R"(invalid value "x1" for flag -host-id: strconv.ParseUint: parsing "x1": invalid syntax)"},
      {"bad choice",
       {"--count-file-descriptors=maybe"},
       "",
       R"(invalid value "maybe" for flag -count-file-descriptors: value not allowed)"},
      {"number for an unsigned option",
       {},
       R"({"host-id": 1234567})",
       R"(strconv.ParseUint: parsing "1.234567e+06": invalid syntax)"},
      {"bad duration in a file",
       {},
       R"({"fault-interlude": "2x"})",
       R"(time: unknown unit "x" in duration "2x")"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = Env();
    if (!c.file.empty()) env.push_back("QN_CONFIG_FILE=" + Write("case.conf", c.file));
    Outcome o = RunAgent(c.args, env);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_TRUE(std::regex_match(o.err, FatalLine(Escape(c.line)))) << c.name << ": " << o.err;
  }

  std::string malformed = Write("malformed.conf", "{\"host-id\": ");
  Outcome o = RunAgent({}, Env({"QN_CONFIG_FILE=" + malformed}));
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(std::regex_match(o.err, FatalLine(Escape(malformed) + ": .+"))) << o.err;

  std::string missing = dir_ + "/missing.conf";
  o = RunAgent({"--config-file", missing}, Env());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(
      std::regex_match(o.err, FatalLine(Escape("open " + missing + ": No such file or directory"))))
      << o.err;
}

}  // namespace
