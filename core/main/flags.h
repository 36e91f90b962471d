#pragma once
// A small command-line flag parser with the single-dash syntax: -name, -name=value, -name value
// (two dashes work too); boolean flags take no separate value. "--" ends the flags.

#include <map>
#include <string>
#include <vector>

namespace norrix::main {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  void String(const std::string& name, std::string def, std::string usage);
  void Bool(const std::string& name, std::string usage);

  // Parses; on an unknown flag, a missing value or a help request writes the reason and the
  // usage text to `err` and returns false.
  bool Parse(const std::vector<std::string>& args, std::string& err);

  const std::string& GetString(const std::string& name) const { return flags_.at(name).value; }
  bool GetBool(const std::string& name) const { return flags_.at(name).value == "true"; }
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string value;
    std::string def;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace norrix::main
