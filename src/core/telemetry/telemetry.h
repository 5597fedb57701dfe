// The sample model: every measurement travels as a Sample (one host, one second, a map of named
// Specimens) from a collector through a sample queue to the detectors and the shipping task,
// which flattens it into Observations. Samples are plain values handed over by value; they are
// not locked and a producer must not write a sample after sending it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ts/ts.h"

namespace qn::telemetry {

// Type letters: how the receiver treats a value.
inline constexpr uint8_t kTypeGauge = 'g';     // a level at the sample's second
inline constexpr uint8_t kTypeCounter = 'd';   // a raw cumulative kernel counter, sent as read
inline constexpr uint8_t kTypeCount = 'c';     // a count the agent computed itself
inline constexpr uint8_t kTypeDuration = 't';  // a duration in nanoseconds

// Throws qn::FatalError "unimplemented type <c>" unless `type` is one of the four letters above.
// Encoders call it for every value; a bad letter is a programming error in a producer.
void CheckType(uint8_t type);

// One named value.
struct Specimen {
  std::string Name;  // full dotted metric name, e.g. "os.mem.bytes_free"
  double Value = 0;
  uint8_t Type = 0;  // one of the kType letters

  friend bool operator==(const Specimen&, const Specimen&) = default;  // NaN is never equal
};

// (Host, Name): what identifies one series.
struct ObservationKey {
  uint64_t Host = 0;
  std::string Name;

  friend bool operator==(const ObservationKey&, const ObservationKey&) = default;
};

// One value at one second.
struct DataPoint {
  double Value = 0;
  ts::Ts Timestamp;

  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

// One flattened value as it goes on the wire. Serialised records use the keys "host", "name",
// "value" and "ts"; Type and Rate are not serialised.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;

  ObservationKey GetObservationKey() const { return {Host, Name}; }
  Specimen GetSpecimen() const { return {Name, Value, Type}; }
  DataPoint GetDataPoint() const { return {Value, Timestamp}; }
};

// A specimen whose name matched a pattern, with the text the pattern's '%' matched.
struct SpecimenMatch {
  Specimen Match;
  std::string Substring;
};

// One second of a device's work, as the fault detectors take it: work done per second and work
// in progress.
struct LittleObservation {
  double Throughput = 0;
  double Concurrency = 0;
  ts::Ts Timestamp;
};

// Hash and equality that let the points map be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using PointMap = std::unordered_map<std::string, Specimen, NameHash, std::equal_to<>>;

class SamplePool;

struct Sample {
  uint64_t Host = 0;  // the agent's host id; 0 when unknown
  ts::Ts Timestamp;   // the second the values belong to
  PointMap Points;    // key == the specimen's Name
  // Entries of an earlier round of a reused sample, taken again by the names written in this
  // round; never read otherwise. Empty in a sample that was not reused.
  PointMap Spare;
  // Where the sample goes back once it has been shipped; null: nowhere.
  std::shared_ptr<SamplePool> Pool;

  // Stores `s` under its own name, replacing an earlier value of that name.
  void Add(Specimen s);
  void Add(std::string name, double value, uint8_t type) {
    Add(Specimen{std::move(name), value, type});
  }
  // Stores a value under `name`, replacing an earlier value of that name. Allocates nothing
  // when the name is present already or among the spare entries.
  void Put(std::string_view name, double value, uint8_t type);
  // Adds `value` to the value stored under `name` in this sample, or stores it as Put does: for
  // several sources that share one metric name (two programs whose names clean to the same
  // part), whose values add up rather than hide each other.
  void Accumulate(std::string_view name, double value, uint8_t type);
  bool Has(std::string_view name) const;
  // The specimen of that name, or a zero Specimen.
  Specimen Get(std::string_view name) const;
  const PointMap& GetAll() const { return Points; }
  size_t GetNumMetrics() const { return Points.size(); }

  // Every specimen whose name matches `pattern`, in the map's order. A '%' in the pattern
  // matches the bytes up to the next '.' or the end of the name (possibly none); every other
  // pattern byte must equal the next name byte. "os.disk.%.tput" matches "os.disk.sda.tput"
  // (substring "sda") and "os.disk..tput" (substring ""), not "os.disk.sda.1.tput".
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;

  // One Observation per specimen, in the map's order, with this sample's Host and Timestamp and
  // Rate 0.
  std::vector<Observation> GetObservations() const;

  // Same number of values and every name present in `other` with an equal value (NaN never
  // equal) and type. Host and Timestamp are not compared.
  bool Equal(const Sample& other) const;
};

// The spent samples of one producer, handed back by the shipping side for the producer's next
// round. A producer whose rounds write mostly the same names then finds every entry of the
// round before among the spare ones and allocates nothing. Safe to use from several threads.
class SamplePool : public std::enable_shared_from_this<SamplePool> {
 public:
  static std::shared_ptr<SamplePool> New(size_t capacity = kDefaultCapacity);

  // A sample of this pool for `host` and `timestamp` with no values: a recycled one (its
  // earlier entries are spare) or a new one.
  Sample Take(uint64_t host, ts::Ts timestamp);
  // Keeps `s` for a later Take unless the pool is full; `s` is left empty.
  void Give(Sample&& s);
  size_t size() const;

  // In steady state one sample per producer goes round; the extra ones of a backlog are let go.
  static constexpr size_t kDefaultCapacity = 1;

 private:
  explicit SamplePool(size_t capacity) : capacity_(capacity) {}
  const size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Sample> free_;
};

// Hands a sample that has been shipped back to its pool, if it has one. `s` is left empty.
void Recycle(Sample& s);

// Matches one name against a GetMatches pattern; on a match stores the '%' text in `substring`.
bool MatchName(std::string_view pattern, std::string_view name, std::string_view* substring);

// Cleans a whole dotted metric name: keeps 'a'-'z', '0'-'9', '.' and '?', lowers 'A'-'Z', and
// turns every run of other bytes into one '_' (none at the start). "Disk Read/s (KB)" becomes
// "disk_read_s_kb_".
std::string ScrubMetricName(std::string_view name);
// The same for one name part taken from outside (device, interface, program, agent name):
// '.' is not kept either. "sda.1" becomes "sda_1".
std::string ScrubMetricNameComponent(std::string_view name);

// One collector's cleaning of the name parts it takes from outside (device, interface, program
// names): ScrubMetricNameComponent, and "_" for a name that cleans down to nothing (a program
// named "" or "...", an interface named "-"), so that every metric name keeps all its parts.
// The first such name in the life of the process logs the warning
// "<who> scrubbed name down to zero: <what>" once per scrubber. Thread-safe; meant to be a
// constinit object of its collector.
class ComponentScrubber {
 public:
  constexpr explicit ComponentScrubber(std::string_view who) : who_(who) {}
  ComponentScrubber(const ComponentScrubber&) = delete;
  ComponentScrubber& operator=(const ComponentScrubber&) = delete;

  // `what()` gives the warning's text (the record the name came from); it is called only when
  // the warning is logged.
  template <typename What>
  std::string operator()(std::string_view raw, What&& what) {
    std::string out = ScrubMetricNameComponent(raw);
    if (out.empty()) {
      out.push_back('_');  // out is empty; an assignment here trips g++ 12's -Wrestrict at -O2
      if (!warned_.exchange(true, std::memory_order_relaxed)) warn(what());
    }
    return out;
  }
  // The warning shows the raw name quoted.
  std::string operator()(std::string_view raw);

 private:
  void warn(std::string_view what);

  std::string_view who_;
  std::atomic<bool> warned_{false};
};

}  // namespace qn::telemetry
