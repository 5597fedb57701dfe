// The option store of the agent: options registered once with a name, a help text and a
// variable; Parse fills them from the command line, the environment, JSON configuration files and
// a parameter store, remembering which source set each option; usage texts for people (Usage)
// and programs (UsageJSON, MarshalJSON). Filled once in the main task, read-only afterwards.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/option_set.h"
#include "config/option_value.h"
#include "config/parameter_store.h"

namespace qn::config {

// Names of the sources recorded for each option.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceApi = "api";

// A variable of any supported kind, for Option records.
class VarPtr {
 public:
  template <typename T>
  VarPtr(T* variable)  // NOLINT: implicit on purpose, as in {.VarPtr = &x}
      : register_([variable](OptionSet& set, std::string_view name, std::string_view usage) {
          set.Var(variable, name, usage);
        }) {}
  void RegisterIn(OptionSet& set, std::string_view name, std::string_view usage) const {
    register_(set, name, usage);
  }

 private:
  std::function<void(OptionSet&, std::string_view, std::string_view)> register_;
};

struct Option {
  std::string Usage;
  ::qn::config::VarPtr VarPtr;
  bool Hidden = false;
  bool Sensitive = false;
};
using Options = std::map<std::string, Option>;

// One option as the configuration report shows it.
struct CurrentOption {
  std::string Value;   // the current value as text
  std::string Source;  // the source that set it, empty when none did
  bool Sensitive = false;
};
// Every registered option (hidden ones included) by name.
using CurrentOptions = std::map<std::string, CurrentOption>;

class Config {
 public:
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  std::string Name;
  ::qn::config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated JSON files; bound to config-file
  std::string EnvPrefix;             // environment variables read: <EnvPrefix>_<NAME>
  std::string ParameterStorePrefix;  // comma-separated paths; bound to parameter-store-prefix
  std::string BuildVersion;          // "# Built <date> <toolchain> <revision>"

  // Process hooks, replaceable by tests. Exit must not return.
  std::function<void(std::string_view)> Stdout;  // default: standard output
  std::function<void(int)> Exit;
  // The process environment as KEY=VALUE entries.
  std::function<std::vector<std::string>()> Environ;
  // Makes the parameter-store client when a prefix is configured; an error fails Parse with
  // "Failed to create ssm client".
  std::function<Result<std::unique_ptr<ParameterStoreClient>>()> MakeParameterStoreClient;
  // The process's own arguments without the program name (what Parse() reads).
  std::vector<std::string> CommandLine;
  void SetCommandLine(int argc, const char* const* argv);

  // Creates the option set with the built-in options on the first call; every call clears the
  // record of sources.
  void Init();

  // Registers an option bound to `variable` (plain kinds or an OptionValue); the default text is
  // the variable's current value.
  template <typename T>
  void Add(T* variable, std::string_view name, std::string_view usage) {
    options().Var(variable, name, usage);
  }
  void AddMultiple(const Options& options);
  void Hide(std::initializer_list<std::string_view> names);
  void Sensitive(std::initializer_list<std::string_view> names);

  // Fills the options from every source (the process's arguments, recorded as "cmdline"); see
  // ParseArgs. May end the process through Exit (version, build-version, help, help-json).
  Error Parse();
  // The same with an argument list of the caller, recorded as "args".
  Error Parse(const std::vector<std::string>& args);

  // Environment entries to option values: entries "<EnvPrefix>_NAME=value" give the option
  // "name" ("_" to "-", lower case); the later of two entries for a name wins.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;
  void SetMultiple(const std::map<std::string, std::string>& values);
  // Sets every option of `values` that no source has set yet; records `source` for each success.
  // Unknown names and failed conversions are skipped.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // The source that set `name`, or "".
  std::string Source(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& Sources() const { return sources_; }
  bool IsHidden(std::string_view name) const;
  // Every registered option with its current text, source and sensitive mark. Unlike Parse it
  // keeps the record of sources.
  CurrentOptions CurrentConfig();
  bool IsSensitive(std::string_view name) const;

  // Usage text on Stdout.
  void Usage(bool include_hidden);
  // JSON description on Stdout, re-indented with two blanks when `indent`.
  void UsageJSON(bool include_hidden, bool indent);
  // The full JSON description (hidden options included, with "scope"), ending with a line end.
  Result<std::string> MarshalJSON();

  // The option set's own operations (the set is created on first use; the sources stay).
  OptionSet& options();
  const OptionEntry* Lookup(std::string_view name) { return options().Lookup(name); }
  Error Set(std::string_view name, std::string_view value) { return options().Set(name, value); }
  void Visit(const std::function<void(const OptionEntry&)>& fn) { options().Visit(fn); }
  void VisitAll(const std::function<void(const OptionEntry&)>& fn) { options().VisitAll(fn); }
  const std::vector<std::string>& Args() { return options().Args(); }
  size_t NArg() { return options().NArg(); }

 private:
  Error ParseFrom(const std::vector<std::string>& args, std::string_view source);
  Error ReadConfigFile(const std::string& path);
  Result<std::string> EncodeJSON(bool include_hidden, bool full, bool indent);

  std::unique_ptr<OptionSet> set_;
  std::vector<std::string> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  std::map<std::string, std::string, std::less<>> sources_;
  std::unique_ptr<ParameterStoreClient> ssm_client_;
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

}  // namespace qn::config
