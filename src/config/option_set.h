// The registry of options and the command-line parser. Errors are returned, never printed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/option_value.h"

namespace qn::config {

struct OptionEntry {
  std::string name;
  std::string usage;          // help text
  OptionValue* value;         // owned by the option set or by the registering caller
  std::string default_value;  // the value's text at registration
};

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  const std::string& name() const { return name_; }

  // Registers a plain variable (see internal::kPlainKind) or a custom OptionValue; the variable
  // must outlive the set. Registering a name twice raises qn::FatalError.
  template <typename T>
  void Var(T* variable, std::string_view name, std::string_view usage) {
    if constexpr (std::is_base_of_v<OptionValue, T>) {
      Register(variable, name, usage);
    } else {
      static_assert(internal::kPlainKind<T>, "variable type not supported for option");
      auto holder = std::make_unique<internal::PlainValue<T>>(variable);
      OptionValue* v = holder.get();
      owned_.push_back(std::move(holder));
      Register(v, name, usage);
    }
  }

  // The entry of `name`, or null.
  const OptionEntry* Lookup(std::string_view name) const;
  // Sets an option by name: "no such flag -<name>" for an unknown name, the conversion error
  // otherwise (the value stays unchanged and unmarked).
  Error Set(std::string_view name, std::string_view value);
  // Whether any source has set the option.
  bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  // The options that have been set, in name order.
  void Visit(const std::function<void(const OptionEntry&)>& fn) const;
  // All options in name order.
  void VisitAll(const std::function<void(const OptionEntry&)>& fn) const;

  // Parses command-line arguments ("-name", "--name", "-name=value", "-name value"); stops at the
  // first argument that is no option, at "-" and after "--". Returns the first error.
  Error Parse(const std::vector<std::string>& arguments);
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }

 private:
  void Register(OptionValue* value, std::string_view name, std::string_view usage);
  // One option off the front of args_: true when one was read; an Error when it failed.
  Result<bool> ParseOne();

  std::string name_;
  std::map<std::string, OptionEntry, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<OptionValue>> owned_;
};

}  // namespace qn::config
