/*
 * Passes fault events between agents as files in NotifyDir, with one task writing and another
 * polling. An event from the inbound queue is checked for age, encoded and put in place under its
 * final name. In the other direction, each tick lists the directory, decodes newly seen foreign
 * files into the outbound queue and unlinks them later. FaultsSeen carries the polling state from
 * pass to pass and has no lock, so watchOnce and acknowledge must stay on one thread. Both tasks
 * also read the settings unlocked, which is why these must be final before Start.
 */
#include "afd/tracker/tracker.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "afd/tracker/fault_file.h"
#include "base/file.h"
#include "base/text.h"
#include "core/task/select.h"
#include "log/log.h"
#include "runtime/robustly.h"

namespace qn::afd::tracker {
namespace {

using std::chrono::system_clock;

// "2006-01-02 15:04:05 +0000 UTC", for debug lines.
std::string timeText(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0: January 2027 is held as 127 and 0.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The event in the source-like notation of debug lines.
std::string eventText(const api::Event& e) {
  // Doubled braces are fmt's escape for a literal brace.
  return fmt::format(
      "api.Event{{Start:{}, UUID:{}, Host:{}, Type:{}, Category:{}, Group:{}, Metric:{}, "
      "Duration:{}, Level:{}, Score:{}, Digest:{}, Message:{}, Meta:{}}}",
      e.Start, Quote(e.UUID), e.Host, Quote(e.Type), Quote(e.Category), Quote(e.Group),
      Quote(e.Metric), FormatFloat(e.Duration), Quote(e.Level), FormatFloat(e.Score), e.Digest,
      Quote(e.Message), Quote(e.Meta));
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The size test must come first: with a shorter `s` the subtraction would wrap and substr would
// throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Returns the whole listing, "." and ".." included, in directory order. The stream is closed
// before the caller starts to unlink anything.
Result<std::vector<std::string>> listDir(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return Error(ErrnoText("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so a
    // stale value must be cleared before each call.
    errno = 0;
    dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return Error(ErrnoText("readdirent", dir, errno));
      break;
    }
    names.emplace_back(ent->d_name);
  }
  return names;
}

}  // namespace

// Nuking comes before the join, which would otherwise wait for tasks still blocked on their ticks.
// Both pointers are null if Start never ran.
Tracker::~Tracker() {
  if (writerSub_) writerSub_->Nuke();
  if (subs_) subs_->Nuke();
  tasks_.clear();  // joins
}

// The search set is built with an explicit length of 2 because a plain literal would end at its
// NUL. An id "a" with the format "x-%s.fault" gives "x-a.fault" under NotifyDir.
Result<std::string> Tracker::faultFilePath(const std::string& uuid) const {
  // The id becomes part of a file name: it must stay inside the directory.
  if (uuid.empty() || uuid == "." || uuid == ".." ||
      uuid.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return Error("fault file: event id not usable in a file name");
  }
  std::string name = FaultFileName;
  const size_t at = name.find("%s");
  if (at == std::string::npos) return Error("fault file: no %s in the file name format");
  name.replace(at, 2, uuid);
  return joinPath(NotifyDir, name);
}

// The tasks hold a raw `this` and rely on the destructor's join; the subscribers and queues are
// captured by value, so they last as long as the task using them.
void Tracker::Start(std::shared_ptr<polytick::Subscriber> writer,
                    std::shared_ptr<polytick::Subscriber> watcher, std::shared_ptr<EventQueue> in,
                    std::shared_ptr<EventQueue> out) {
  subs_ = watcher;
  writerSub_ = writer;
  tasks_.push_back(task::Go("tracker.record", [this, writer, watcher, in] {
    robustly::Run([&] {
      auto state = checkin::Start("tracker.recordFaults");
      checkin::ExitGuard exit(state);
      recordFaults(*writer->C(), *in, *state);
      // Also reached when `in` closes while ticks go on; without this call the watcher would then
      // keep running alone.
      watcher->Nuke();
      writer->Unsubscribe();
    });
  }));
  tasks_.push_back(task::Go("tracker.detect", [this, writer, watcher, out] {
    robustly::Run([&] {
      auto state = checkin::Start("tracker.detectFaults");
      checkin::ExitGuard exit(state);
      detectFaults(*watcher->C(), *out, *state);
      writer->Nuke();
      watcher->Unsubscribe();
    });
  }));
}

// Ending the watcher is enough, as its task then nukes the writer's subscription. Does not wait
// for either task and does nothing before Start.
void Tracker::Stop() {
  if (subs_) subs_->Nuke();
}

void Tracker::recordFaults(polytick::TickQueue& ticks, EventQueue& in, checkin::State& state) {
  // Only ticks move this on, so an event's age is measured against the last tick, not the current
  // time.
  polytick::Time now{};  // the zero time point until the first tick
  task::Recv<polytick::Time> tick(ticks);
  task::Recv<api::Event> event(in);
  for (;;) {
    switch (task::Select(tick, event)) {
      case 0:
        if (tick.closed()) return;
        state.Ok();
        now = *tick.value();
        break;
      case 1:
        if (event.closed()) return;
        recordFault(*event.value(), now);
        break;
    }
  }
}

void Tracker::recordFault(const api::Event& e, polytick::Time now) {
  const system_clock::time_point s{std::chrono::seconds(e.Start)};
  // An event exactly Interlude old is kept: at 120 s, a start of now - 121 s is dropped and now -
  // 120 s is written. With `now` still zero, every start counts as recent.
  if (s + std::chrono::duration_cast<system_clock::duration>(Interlude) < now) {
    log::Debugf("fault is too old, ignoring: {}", eventText(e));
    return;
  }
  log::Debugf("fault is recent ({} now:{}): {}", timeText(s), timeText(now), eventText(e));
  Result<std::string> path = faultFilePath(e.UUID);
  if (!path.ok()) {
    log::Warn(path.error());
    return;
  }
  Result<std::string> text = EncodeFaultFile(e);
  if (!text.ok()) {
    log::Warn(text.error());
    return;
  }
  if (Error err = WriteFileAtomically(*path, *text); !err.ok()) log::Warnf("{}", err.message());
}

void Tracker::detectFaults(polytick::TickQueue& ticks, EventQueue& out, checkin::State& state) {
  while (std::optional<polytick::Time> t = ticks.Get()) watchOnce(*t, out, state);
}

// Runs after watchOnce has entered `name` in FaultsSeen. A read or decode error leaves that entry,
// so the file is not tried again and just waits for removal.
void Tracker::acknowledge(const std::string& name, EventQueue& out) {
  const std::string path = joinPath(NotifyDir, name);
  Result<std::string> text = ReadForeignFile(path);
  if (!text.ok()) {
    log::Warn(text.error());
    return;
  }
  Result<api::Event> e = DecodeFaultFile(*text);
  if (!e.ok()) {
    log::Warnf("Couldn't unmarshall JSON for fault file {}: {}", name, e.error().message());
    return;
  }
  switch (out.TryPut(std::move(*e))) {
    case task::QueueStatus::kOk:
      log::Println("acknowledged fault", name);
      break;
    case task::QueueStatus::kFull:
      log::Debug("couldn't send fault notification to channel");
      // watchOnce loops over the listing, not over this map, so erasing here disturbs no
      // iteration.
      FaultsSeen.erase(name);  // tried again at the next tick
      break;
    default:
      log::Debug("couldn't send fault notification to channel");
      break;
  }
}

// A name goes through two stages: first sight records the tick and may acknowledge it, later ticks
// only check whether to remove it. A failed listing returns early and leaves FaultsSeen as it was.
void Tracker::watchOnce(polytick::Time t, EventQueue& out, checkin::State& state) {
  Result<std::vector<std::string>> names = listDir(NotifyDir);
  if (!names.ok()) {
    state.Error("");
    log::Warn(names.error());
    return;
  }
  state.Ok();
  std::set<std::string, std::less<>> listed;
  for (const std::string& name : *names) {
    if (!endsWith(name, ".fault") || name.find(AgentName) != std::string::npos) continue;
    listed.insert(name);
    auto seen = FaultsSeen.find(name);
    if (seen == FaultsSeen.end()) {
      // Entered before the file is examined, so that one which is stale, unreadable or malformed
      // is still timed for removal.
      FaultsSeen.emplace(name, t);
      struct stat st {};
      const std::string path = joinPath(NotifyDir, name);
      // lstat dates a link by itself, not by its target.
      if (::lstat(path.c_str(), &st) != 0) {
        log::Debug(ErrnoText("stat", path, errno));
        continue;
      }
      const system_clock::time_point mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
      // A file exactly Interlude old still passes, as does one dated after `t`.
      if (!(mtime < t - std::chrono::duration_cast<system_clock::duration>(Interlude))) {
        acknowledge(name, out);
      }
    } else if (t - seen->second > kRemoveAfter) {
      const std::string path = joinPath(NotifyDir, name);
      if (::unlink(path.c_str()) != 0) log::Debug(ErrnoText("remove", path, errno));
      // The name is in `listed`, so the sweep below would keep the entry, and a new file of that
      // name arriving before the next tick would be removed unread.
      FaultsSeen.erase(seen);
    }
  }
  // Files that someone else removed are forgotten.
  std::erase_if(FaultsSeen, [&](const auto& kv) { return !listed.contains(kv.first); });
}

}  // namespace qn::afd::tracker
