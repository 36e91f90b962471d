#pragma once
// The command-line flags of norrixctl's commands. Each command parses its own arguments with a
// FlagSet named after it: "-name value", "-name=value" or the same with two dashes; a boolean
// flag alone means true and takes a value only after "=". Parsing stops at the first argument
// that is not a flag, or after "--"; the rest are the positional arguments.

#include <iosfwd>
#include <string>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::tools::control {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag; its default is what the target holds now.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  // Parses `args`. "-h" or "-help" (when not defined) lists the flags on `err` and returns
  // ErrHelp(); an undefined flag, a missing or bad value writes the parser's message and the flag
  // list on `err` and returns that message as the error.
  Error Parse(const std::vector<std::string>& args, std::ostream& err);
  // The positional arguments, after Parse.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    std::string default_text;
  };
  const Flag* Find(std::string_view name) const;
  void PrintDefaults(std::ostream& err) const;
  Error Fail(std::ostream& err, std::string message) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace norrix::tools::control
