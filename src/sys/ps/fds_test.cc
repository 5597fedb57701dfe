#include "sys/ps/fds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/unique_fd.h"
#include "sys/ps/pidfiles.h"
#include "sys/ps/psdata.h"

namespace qn::sys::ps {
namespace {

namespace fs = std::filesystem;

// The program of one process `pid`, as a pass leaves it.
programData& programOf(PsData& data, std::string_view name, uint32_t pid) {
  data.AddVal(name, pid, 1, 0, 0, 0, 0, nullptr, ts::Ts(1));
  data.Purge();
  return *data.GetProgram(name);
}

// A child process running `body`; killed and reaped at scope exit.
class Child {
 public:
  template <typename F>
  explicit Child(F body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      body();
      ::_exit(0);
    }
  }
  ~Child() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

uint32_t countFdEntries(uint32_t pid) {
  uint32_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

TEST(DentCount, CountsEntriesOfADirectory) {
  fs::path dir = fs::temp_directory_path() / ("qn-dent-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int i = 0; i < 5; ++i) std::ofstream(dir / std::to_string(i)) << "x";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(getDentCount(fd.get()), 5);
  EXPECT_EQ(getDentCount(-1), 0);
  fs::remove_all(dir);
}

TEST(FileDescriptors, ProcessWithOpenFilesAndChurn) {
  ASSERT_TRUE(getDentCountWorks());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  Child holder([&] {
    for (int i = 0; i < 40; ++i) ::open("/dev/null", O_RDONLY);
    ::write(ready[1], "x", 1);
    ::pause();
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  uint32_t want = countFdEntries(holder.pid());
  EXPECT_GE(want, 40u);
  EXPECT_EQ(getFileDescriptorCount(Roots{}, holder.pid()), want);
  EXPECT_EQ(listFileDescriptorCount(Roots{}, holder.pid()), want);
  // The collector's ways: the size of the fd directory and the fdinfo entries.
  PidFiles bySize(16, "/proc", FdCounting::kFdDirSize);
  PidFiles byEntries(16, "/proc", FdCounting::kFdinfoEntries);
  EXPECT_EQ(bySize.DescriptorCount(holder.pid()), want);
  EXPECT_EQ(byEntries.DescriptorCount(holder.pid()), want);

  // A process that opens and closes descriptors all the time: the count stays in its range,
  // from what it inherits to 64 more.
  const uint32_t inherited = countFdEntries(static_cast<uint32_t>(::getpid()));
  Child churn([] {
    for (;;) {
      int fds[64];
      for (int& f : fds) f = ::open("/dev/null", O_RDONLY);
      for (int f : fds) ::close(f);
    }
  });
  for (int i = 0; i < 200; ++i) {
    uint32_t n = getFileDescriptorCount(Roots{}, churn.pid());
    ASSERT_LE(n, inherited + 64u);
    ASSERT_LE(bySize.DescriptorCount(churn.pid()), inherited + 64u);
  }

  // A process that is gone counts 0.
  uint32_t gone = holder.pid();
  holder.Stop();
  EXPECT_EQ(getFileDescriptorCount(Roots{}, gone), 0u);
  EXPECT_EQ(listFileDescriptorCount(Roots{}, gone), 0u);
  EXPECT_EQ(bySize.DescriptorCount(gone), 0u);
  EXPECT_EQ(byEntries.DescriptorCount(gone), 0u);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FileDescriptors, HostTotal) {
  EXPECT_EQ(parseFileNr("5120\t0\t9223372\n"), 5120u);
  EXPECT_EQ(parseFileNr("1310\t0\t9223372036854775807\n"), 1310u);
  EXPECT_EQ(parseFileNr("5000000000\t10\t9223372036854775807\n"), 4999999990u);
  EXPECT_EQ(parseFileNr("1310\n"), std::nullopt);
  EXPECT_EQ(parseFileNr("1310\t0\t1"), std::nullopt);  // no complete line
  EXPECT_EQ(parseFileNr("x 0 1\n"), std::nullopt);
  EXPECT_GT(getTotalFileDescriptorCount(Roots{}), 0u);
}

TEST(ContextSwitches, ParseStatus) {
  std::string groups = "Groups:\t";
  for (int i = 0; i < 400; ++i) groups += std::to_string(100000 + i) + " ";
  const std::string head = "Name:\tcat\nState:\tR (running)\n" + groups + "\n";
  auto c =
      parseContextSwitches(head + "voluntary_ctxt_switches:\t10\nnonvoluntary_ctxt_switches:\t3\n");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->voluntary, 10u);
  EXPECT_EQ(c->nonvoluntary, 3u);
  EXPECT_FALSE(parseContextSwitches(head + "voluntary_ctxt_switches:\t10\n").has_value());
  EXPECT_FALSE(parseContextSwitches("voluntary_ctxt_switches:\tx\n"
                                    "nonvoluntary_ctxt_switches:\t3\n")
                   .has_value());
  EXPECT_FALSE(parseContextSwitches("").has_value());
  EXPECT_EQ(getContextSwitches(Roots{}, 999999999), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(ContextSwitches, BusyProcessOncePerPassAndFailedReads) {
  Child busy([] {
    for (;;) ::sched_yield(), ::usleep(0);
  });
  PsData data;
  const uint32_t pid = static_cast<uint32_t>(busy.pid());
  programData& p = programOf(data, "busy", pid);
  PidFiles files(16, "/proc");
  auto first = data.ContextSwitches(p, files, ts::Ts(100));
  EXPECT_EQ(first.first + first.second, 0);  // first reading
  EXPECT_EQ(files.OpenCount(), 2u);          // the status and schedstat files are kept open
  ::usleep(200000);
  auto second = data.ContextSwitches(p, files, ts::Ts(101));
  EXPECT_GT(second.first + second.second, 0);
  // Same pass: the status file is not read again, even though the process is gone by now.
  busy.Stop();
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(101)), second);
  CompContextSwitches comp{ts::Ts(101), &files, &data};
  EXPECT_TRUE(comp(p, p));

  // A failed read (the kept descriptor answers ESRCH, the path is gone) gives 0 rates and
  // leaves the counters as they were.
  const processData before = *data.FindProcess(pid).second;
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(102)), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(files.OpenCount(), 0u);
  const processData& after = *data.FindProcess(pid).second;
  EXPECT_EQ(after.voluntaryCtxt, before.voluntaryCtxt);
  EXPECT_EQ(after.ctxtAt, before.ctxtAt);
}

TEST(ContextSwitches, Schedstat) {
  EXPECT_EQ(parseSchedstat("930059 127681 3\n"), (SchedMark{930059, 127681, 3}));
  for (const char* bad : {"", "1 2 3", "1 2\n", "1 x 3\n", "-1 2 3\n"}) {
    EXPECT_FALSE(parseSchedstat(bad).known()) << bad;
  }
  EXPECT_FALSE(parseSchedstat("0 0 0\n").known());  // a kernel without scheduler statistics
}

// The status file is read again only when the scheduling figures moved: a fixture process whose
// counters change behind an unchanged schedstat keeps its counters, and one whose schedstat
// changes has them read.
TEST(ContextSwitches, StatusReadOnlyAfterTheProcessRan) {
  fs::path root = fs::temp_directory_path() / ("qn-sched-" + std::to_string(::getpid()));
  fs::create_directories(root / "7");
  auto put = [&](const char* name, const std::string& text) {
    std::ofstream(root / "7" / name, std::ios::trunc) << text;
  };
  auto status = [](int vol, int nonvol) {
    return "Name:\tx\nvoluntary_ctxt_switches:\t" + std::to_string(vol) +
           "\nnonvoluntary_ctxt_switches:\t" + std::to_string(nonvol) + "\n";
  };
  put("schedstat", "1000 10 5\n");
  put("status", status(10, 3));
  PidFiles files(16, root.string());
  PsData data;
  programData& p = programOf(data, "x", 7);
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(100)), (std::pair<double, double>{0, 0}));
  put("status", status(20, 6));  // not seen: the schedstat says it has not run
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(101)), (std::pair<double, double>{0, 0}));
  put("schedstat", "2000 10 6\n");
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(102)), (std::pair<double, double>{10, 3}));
  // Zeros (no scheduler statistics) or no file: the status is read every pass.
  put("schedstat", "0 0 0\n");
  put("status", status(24, 6));
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(103)), (std::pair<double, double>{4, 0}));
  fs::remove(root / "7" / "schedstat");
  put("status", status(30, 6));
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(104)), (std::pair<double, double>{6, 0}));

  // The figures read before the stat file in the same pass serve in place of a schedstat read
  // (here the file says otherwise, and is not read); a pass whose stat read had none reads it.
  processData& d = *data.FindProcess(7).second;
  const SchedMark a{3000, 10, 7}, b{4000, 10, 8};
  d.StatMarkRead(a);
  put("schedstat", "1 1 1\n");
  put("status", status(31, 7));
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(105)), (std::pair<double, double>{1, 1}));
  put("status", status(40, 7));  // not seen: the same figures before this pass's stat read
  d.StatMarkRead(a);
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(106)), (std::pair<double, double>{0, 0}));
  d.StatMarkRead(SchedMark{});  // none before the stat read: the schedstat file is read
  put("schedstat", "3000 10 7\n");
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(107)), (std::pair<double, double>{0, 0}));
  put("status", status(41, 7));  // and it still says the counters have not moved
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(108)), (std::pair<double, double>{0, 0}));
  d.StatMarkRead(b);
  EXPECT_EQ(data.ContextSwitches(p, files, ts::Ts(109)), (std::pair<double, double>{10, 0}));
  fs::remove_all(root);
}

// A real process woken between passes is seen to have switched.
TEST(ContextSwitches, ProcessWokenBetweenPasses) {
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  Child sleeper([&] {
    char c;
    while (::read(wake[0], &c, 1) == 1) {
    }
  });
  PsData data;
  programData& p = programOf(data, "sleeper", sleeper.pid());
  PidFiles files(16, "/proc");
  ::usleep(50000);  // blocked in read by now
  (void)data.ContextSwitches(p, files, ts::Ts(100));
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  ::usleep(50000);
  auto woken = data.ContextSwitches(p, files, ts::Ts(101));
  EXPECT_GE(woken.first, 1);
  ::close(wake[0]);
  ::close(wake[1]);
}

TEST(PidFiles, KeptDescriptorOfAnExitedProcessIsNotReused) {
  Child c([] { ::pause(); });
  PidFiles files(16, "/proc");
  ReadBuffer buf(64);
  ReadResult r = files.Read(c.pid(), PidFiles::kStat, buf);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_TRUE(r.text.starts_with(std::to_string(c.pid()) + " (")) << r.text;
  EXPECT_EQ(files.OpenCount(), 1u);
  files.EndPass();
  ASSERT_TRUE(files.Read(c.pid(), PidFiles::kStat, buf).ok());  // re-read through pread
  EXPECT_EQ(files.OpenCount(), 1u);
  files.EndPass();

  uint32_t pid = c.pid();
  c.Stop();
  ReadResult gone = files.Read(pid, PidFiles::kStat, buf);
  EXPECT_FALSE(gone.ok());
  EXPECT_TRUE(gone.vanished()) << gone.error.message();
  EXPECT_EQ(files.OpenCount(), 0u);
  files.EndPass();
  files.EndPass();  // the entry of a pid not read in a pass is dropped

  // With no budget nothing is kept.
  PidFiles none(0, "/proc");
  ASSERT_TRUE(none.Read(static_cast<uint32_t>(::getpid()), PidFiles::kStat, buf).ok());
  EXPECT_EQ(none.OpenCount(), 0u);
}

// When the budget is short, schedstat and statm get descriptors before fd directories: a
// directory kept from an earlier pass is let go for them; other files wait for a free slot.
TEST(PidFiles, KeptFilesBudget) {
  const std::pair<uint64_t, size_t> cases[] = {
      {0, 0},       {64, 0},        {1024, 512},    {2048, 1024},    {2049, 1025},
      {4096, 3072}, {20000, 18976}, {33792, 32768}, {524288, 32768}, {UINT64_MAX, 32768},
  };
  for (auto [limit, kept] : cases) EXPECT_EQ(KeptFilesBudget(limit), kept) << limit;
}

TEST(PidFiles, SchedstatAndStatmBeforeFdDirectories) {
  Child a([] { ::pause(); });
  Child b([] { ::pause(); });
  const auto pa = static_cast<uint32_t>(a.pid()), pb = static_cast<uint32_t>(b.pid());
  PidFiles files(2, "/proc", FdCounting::kFdDirSize);
  if (!files.Keeping()) GTEST_SKIP() << "no procfs here";
  ReadBuffer buf(256);
  (void)files.DescriptorCount(pa);
  (void)files.DescriptorCount(pb);
  EXPECT_EQ(files.OpenCount(), 2u);  // both directories kept
  files.EndPass();

  EXPECT_FALSE(files.WouldKeep(pa, PidFiles::kStat));
  EXPECT_TRUE(files.WouldKeep(pa, PidFiles::kSchedstat));
  ASSERT_TRUE(files.Read(pa, PidFiles::kStat, buf).ok());
  ASSERT_TRUE(files.Read(pa, PidFiles::kSchedstat, buf).ok());
  ASSERT_TRUE(files.Read(pb, PidFiles::kStatm, buf).ok());
  EXPECT_EQ(files.OpenCount(), 2u);
  (void)files.DescriptorCount(pa);  // opened, not kept: no room and no lower rank to let go
  (void)files.DescriptorCount(pb);
  EXPECT_EQ(files.OpenCount(), 2u);
  EXPECT_FALSE(files.WouldKeep(pb, PidFiles::kSchedstat));
  files.EndPass();
  EXPECT_TRUE(files.Read(pa, PidFiles::kSchedstat, buf).kept);
  EXPECT_TRUE(files.Read(pb, PidFiles::kStatm, buf).kept);
  EXPECT_FALSE(files.Read(pa, PidFiles::kStat, buf).kept);
  files.EndPass();

  // A process not read in a pass loses its files; the room goes to the next one to ask.
  ASSERT_TRUE(files.Read(pa, PidFiles::kSchedstat, buf).ok());
  files.EndPass();
  EXPECT_EQ(files.OpenCount(), 1u);
  (void)files.DescriptorCount(pb);
  EXPECT_EQ(files.OpenCount(), 2u);
}

}  // namespace
}  // namespace qn::sys::ps
