/*
 * Gathers option values from several places into one option set and prints them back as text or
 * JSON. ParseFrom drives the work: arguments first, then environment, JSON files and parameter
 * store, where a value set earlier keeps out a later one. The file list and the store prefix are
 * options themselves, so a place read earlier can name one read later. Who set what is kept in
 * sources_, apart from the option set; Init clears it, and both usage writers call Init, so a
 * report of sources has to be taken before them.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/fatal_error.h"
#include "base/file.h"
#include "base/json_input.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "config/build_info.h"

extern char** environ;

namespace qn::config {
namespace {

// Usage, version and licence texts go straight to descriptor 1, whole.
void WriteStdout(std::string_view text) {
  // A write to a pipe or terminal may take only part of the text, so the loop goes on with the
  // rest. An interrupted call is tried again; on another error the remaining text is dropped.
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

constexpr size_t kFlagColumn = 30;
// The three characters of "  -" and 27 of name make 30, so the current values start in the same
// column as the help texts.
constexpr size_t kNameWidth = 27;

// Counts characters and not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are passed
// over, so "é" with its two bytes counts as 1 and the columns stay aligned.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string PadRight(std::string s, size_t width) {
  size_t n = RuneCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// A decoded JSON value in its plain text form: strings as they are, numbers as float64 texts,
// arrays as "[a b]", objects as "map[k:v]" (keys sorted), null as "<nil>".
std::string JsonText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return FormatBool(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers take this way too, so a large one can come out in a form an integer option
      // refuses: 1234567 fails for an unsigned option, while the JSON string "1234567" passes
      // unchanged.
      return FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ' ';
        out += JsonText(item);
        first = false;
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // nlohmann::json holds objects in a std::map, which gives the sorted order: {"b": 1, "a":
      // "x"} becomes map[a:x b:1].
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ' ';
        out += key + ":" + JsonText(item);
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

// The text of a JSON library error without its "[json.exception...] " tag.
std::string JsonErrorText(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m[0] == '[') {
    if (size_t close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// U+2028 and U+2029 are escaped as JSON producers for script contexts do; the library leaves
// them raw.
void EscapeLineSeparators(std::string& s) {
  // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9, so the search looks for the two shared
  // bytes and then tests the third. The step of 6 passes the inserted escape, the step of 2 a pair
  // that belongs to another character.
  for (size_t at = 0; (at = s.find("\xE2\x80", at)) != std::string::npos;) {
    if (at + 2 < s.size() && (s[at + 2] == '\xA8' || s[at + 2] == '\xA9')) {
      s.replace(at, 3, s[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      at += 6;
    } else {
      at += 2;
    }
  }
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // environ may itself be null, for instance after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

Config::Config()
    : BuildVersion(kBuildVersion),
      Stdout(WriteStdout),
      Exit([](int code) { std::exit(code); }),
      Environ(ProcessEnviron),
      MakeParameterStoreClient([]() -> Result<std::unique_ptr<ParameterStoreClient>> {
        // ParseFrom replaces this text with its own; what counts is that a configured prefix fails
        // until a program puts in a working hook.
        return Error("no parameter store client is available in this build");
      }) {}

Config::~Config() = default;

void Config::SetCommandLine(int argc, const char* const* argv) {
  CommandLine.clear();
  for (int i = 1; i < argc; ++i) CommandLine.emplace_back(argv[i]);
}

OptionSet& Config::options() {
  // The set takes Name when it is built, so Name has to be filled in before the first call,
  // whichever method makes it.
  if (!set_) {
    set_ = std::make_unique<OptionSet>(Name);
    set_->Var(&ConfigFile, "config-file", "Read configuration from this array of files");
    set_->Var(&ParameterStorePrefix, "parameter-store-prefix",
              "Parameter store prefixes comma separated");
    set_->Var(&version_, "version", "Show version and exit");
    set_->Var(&build_version_, "build-version", "Show build version and exit");
    set_->Var(&help_, "help", "Show this usage message");
    // Both names share help_, so -h also shows as "true" beside help in the list of current
    // values.
    set_->Var(&help_, "h", "Show this usage message");
    set_->Var(&help_json_, "help-json", "Show this usage message as JSON");
    Hide({"h", "build-version"});
  }
  return *set_;
}

void Config::Init() {
  options();
  sources_.clear();
}

void Config::AddMultiple(const Options& records) {
  for (const auto& [name, option] : records)
    option.VarPtr.RegisterIn(options(), name, option.Usage);
  for (const auto& [name, option] : records) {
    if (option.Hidden) Hide({name});
    if (option.Sensitive) Sensitive({name});
  }
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (auto n : names) hidden_.emplace_back(n);
}

void Config::Sensitive(std::initializer_list<std::string_view> names) {
  for (auto n : names) sensitive_.emplace(n);
}

bool Config::IsHidden(std::string_view name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

bool Config::IsSensitive(std::string_view name) const { return sensitive_.contains(name); }

CurrentOptions Config::CurrentConfig() {
  CurrentOptions out;
  options().VisitAll([&](const OptionEntry& e) {
    // A sensitive value goes out as it is, next to its mark; hiding it is left to whoever shows
    // the report.
    out[e.name] = CurrentOption{e.value->String(), Source(e.name), IsSensitive(e.name)};
  });
  return out;
}

std::string Config::Source(std::string_view name) const {
  auto it = sources_.find(name);
  return it == sources_.end() ? std::string() : it->second;
}

Error Config::Parse() { return ParseFrom(CommandLine, kSourceCmdline); }

Error Config::Parse(const std::vector<std::string>& args) { return ParseFrom(args, kSourceArgs); }

Error Config::ParseFrom(const std::vector<std::string>& args, std::string_view source) {
  Init();
  // Normalize looks for the first '=' behind the prefix. With the prefix Q=N the entry
  // Q=N_LOG_LEVEL=6 would pass as an option, though it is the variable Q with the value
  // N_LOG_LEVEL=6. The check comes before the arguments are parsed, so no option has changed on
  // this error.
  if (EnvPrefix.find('=') != std::string::npos) {
    return Error("invalid character in environment prefix: '='");
  }

  RETURN_IF_ERROR(set_->Parse(args));
  set_->Visit([&](const OptionEntry& e) {
    // An option given an empty text, as by --proxy-uri=, stays closed to later sources but gets no
    // entry here.
    if (!e.value->String().empty()) sources_[e.name] = std::string(source);
  });
  // Answered before the other sources are read, so a broken configuration file cannot get in the
  // way.
  if (version_) {
    Stdout(Name + " version " + Version.String() + "\n");
    Exit(0);
    return OkError();
  }
  if (build_version_) {
    Stdout(BuildVersion + "\n");
    Exit(0);
    return OkError();
  }

  // Has to come before the test of ConfigFile, which the environment may fill.
  SetMultipleWithSource(kSourceEnviron, Normalize(Environ()));

  if (!ConfigFile.empty()) {
    // Files are read in the order given, and the first to set an option wins. An empty piece, as
    // after a trailing comma, is tried as the path "" and fails like a missing file.
    for (std::string_view path : Split(ConfigFile, ',')) {
      RETURN_IF_ERROR(ReadConfigFile(std::string(path)));
    }
  }

  if (!ParameterStorePrefix.empty()) {
    auto client = MakeParameterStoreClient();
    // A hook that succeeds but hands over a null pointer counts as a failure too, since the client
    // is dereferenced below.
    if (!client.ok() || !*client) return Error("Failed to create ssm client");
    ssm_client_ = std::move(*client);
    ParameterStoreValues read = ReadParameterStore(*ssm_client_, ParameterStorePrefix);
    // Tested before the values are used, so a failed read sets nothing.
    RETURN_IF_ERROR(read.error);
    SetMultipleWithSource(kSourceAwsps, read.values);
  }

  // Help comes last so that the current values it lists include what every source has set.
  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
  } else if (help_) {
    Usage(false);
    Exit(0);
  }
  return OkError();
}

std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& environ) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& entry : environ) {
    if (!entry.starts_with(prefix)) continue;
    // The search starts behind the prefix and stops at the first '=', so later ones stay in the
    // value: QN_API_TOKEN=a=b gives api-token the text a=b.
    size_t eq = entry.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

void Config::SetMultiple(const std::map<std::string, std::string>& values) {
  SetMultipleWithSource("", values);
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  options();
  for (const auto& [name, value] : values) {
    // This test makes the order of the calls the order of precedence.
    if (set_->IsSet(name)) continue;
    // A failed conversion leaves the option open for the next source: after QN_HOST_ID=abc a file
    // can still set host-id to 77.
    if (set_->Set(name, value).ok()) sources_[name] = std::string(source);
  }
}

Error Config::ReadConfigFile(const std::string& path) {
  // Opened without blocking, so that a FIFO cannot hang start-up; only regular files are read.
  using Stop = BoundedFileRead::Stop;
  BoundedFileRead r = ReadRegularFileBounded(path, kMaxInputBytes);
  switch (r.stop) {
    case Stop::kNone:
      break;
    case Stop::kOpen:
      // Failing to open matters only when some source set config-file; a path that is just the
      // variable's default may be absent.
      if (set_->IsSet("config-file")) return Error(ErrnoText("open", path, r.err));
      return OkError();
    case Stop::kStat:
    case Stop::kRead:
      return OkError();  // unreadable
    case Stop::kNotRegular:
      if (S_ISDIR(r.mode)) return OkError();  // unreadable
      return Error(path + ": not a regular file");
    case Stop::kTooLarge:
      return Error(fmt::format("{}: larger than {} bytes", path, kMaxInputBytes));
  }
  const std::string& text = r.text;

  // Errors name the file, the position or the option, never the text: a secret may sit there.
  Result<nlohmann::json> doc = ParseJsonInput(text);
  if (!doc.ok()) return doc.error().Wrap(path);
  if (!doc->is_object()) return Error(path + ": the configuration is not a JSON object");

  for (const auto& [key, value] : doc->items()) {
    if (set_->IsSet(key)) continue;
    if (const OptionEntry* entry = set_->Lookup(key)) {
      // Unlike in SetMultipleWithSource, a value that does not convert ends the reading with an
      // error. Options set from earlier keys keep their new values.
      if (Error e = set_->Set(key, JsonText(value)); !e.ok()) {
        return Error(fmt::format("{}: invalid value for option {}: {}", path, key,
                                 IsRangeError(e) ? std::string("out of range")
                                                 : "expected " + entry->value->Expected()));
      }
    }
    // Also reached for a key that no option has: it is no error and is recorded like the others.
    sources_[key] = std::string(kSourceCfgfile);
  }
  return OkError();
}

void Config::Usage(bool include_hidden) {
  Init();
  std::string out = Name + " is " + Synopsis + "\n\n";
  set_->VisitAll([&](const OptionEntry& e) {
    if (!include_hidden && IsHidden(e.name)) return;
    std::string s = "  -" + e.name + "=" + Quote(e.default_value);
    // Up to 30 characters the help text follows on the same line; from 31 on it moves to the next
    // one, indented to the same column.
    if (RuneCount(s) < kFlagColumn + 1) {
      s = PadRight(std::move(s), kFlagColumn);
    } else {
      s += "\n" + std::string(kFlagColumn, ' ');
    }
    out += s + " " + e.usage + "\n";
  });
  // "  Flag" and 25 blanks make 31 characters, which puts the heading above the values; its 13
  // characters more give the 44 dashes.
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  set_->VisitAll([&](const OptionEntry& e) {
    if (!include_hidden && IsHidden(e.name)) return;
    std::string value = IsSensitive(e.name) ? "<sensitive>" : e.value->String();
    out += "  -" + PadRight(e.name, kNameWidth) + " " + Quote(value) + "\n";
  });
  Stdout(out);
}

Result<std::string> Config::EncodeJSON(bool include_hidden, bool full, bool indent) {
  Init();
  // ordered_json keeps the order of insertion, so the members come out as assigned here and not
  // sorted.
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version.String();
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  set_->VisitAll([&](const OptionEntry& e) {
    bool hidden = IsHidden(e.name);
    if (!include_hidden && hidden) return;
    nlohmann::ordered_json item;
    item["name"] = e.name;
    item["description"] = e.usage;
    item["default"] = e.default_value;
    if (full) item["scope"] = hidden ? "hidden" : "public";
    list.push_back(std::move(item));
  });
  doc["options"] = std::move(list);
  std::string out;
  try {
    // With replace, bytes that are not valid UTF-8 come out as U+FFFD instead of raising an
    // exception. An indent of -1 puts the document on one line.
    out = doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return Error(JsonErrorText(e));
  }
  // Has to follow dump, which would escape the backslashes a second time.
  EscapeLineSeparators(out);
  out += '\n';
  return out;
}

void Config::UsageJSON(bool include_hidden, bool indent) {
  auto out = EncodeJSON(include_hidden, false, indent);
  if (!out.ok()) throw FatalError(out.error().message());
  Stdout(*out);
}

Result<std::string> Config::MarshalJSON() { return EncodeJSON(true, true, false); }

}  // namespace qn::config
