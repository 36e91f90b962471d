#pragma once
// A small command-line flag parser with the single-dash syntax: -name, -name=value, -name value
// (two dashes work too); boolean flags take no separate value. "--" ends the flags.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/errors/errors.h"

namespace norrix::main {

// A duration such as "240h", "1h30m", "-90m" or "1.5s" (units ns, us, ms, s, m, h). Values
// beyond about 292 years either way do not fit in 64-bit nanoseconds and fail.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

class FlagSet {
 public:
  // Checks one value of a list flag; an error refuses it.
  using ListCheck = std::function<Error(const std::string&)>;

  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  void String(const std::string& name, std::string def, std::string usage);
  void Bool(const std::string& name, std::string usage, bool def = false);
  // `def` is a duration text; it shows as given in the usage.
  void Duration(const std::string& name, std::string def, std::string usage);
  // Each use of the flag appends one value.
  void List(const std::string& name, std::string usage, ListCheck check = nullptr);

  // Parses; on an unknown flag, a bad or missing value or a help request (-h or -help, unless
  // defined) writes the reason and the usage text to `err` and returns false. Arguments after the
  // flags are Args().
  bool Parse(const std::vector<std::string>& args, std::string& err);
  // Whether the last failed Parse was a help request.
  bool HelpRequested() const { return help_; }
  const std::vector<std::string>& Args() const { return args_; }

  const std::string& GetString(const std::string& name) const { return flags_.at(name).value; }
  bool GetBool(const std::string& name) const { return flags_.at(name).value == "true"; }
  std::chrono::nanoseconds GetDuration(const std::string& name) const;
  const std::vector<std::string>& GetList(const std::string& name) const {
    return flags_.at(name).list;
  }
  std::string Usage() const;

 private:
  enum class Kind { kString, kBool, kDuration, kList };
  struct Flag {
    Kind kind = Kind::kString;
    std::string value;
    std::string def;
    std::string usage;
    std::vector<std::string> list;
    ListCheck check;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
  bool help_ = false;
};

}  // namespace norrix::main
