#include "core/main/flags.h"

namespace norrix::main {

void FlagSet::String(const std::string& name, std::string def, std::string usage) {
  flags_[name] = Flag{false, def, def, std::move(usage)};
}

void FlagSet::Bool(const std::string& name, std::string usage) {
  flags_[name] = Flag{true, "false", "false", std::move(usage)};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.usage;
    if (!f.is_bool && !f.def.empty()) out += " (default \"" + f.def + "\")";
    out += "\n";
  }
  return out;
}

bool FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return true;  // first non-flag argument ends the flags
    if (a == "--") return true;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      err = "bad flag syntax: " + a + "\n" + Usage();
      return false;
    }
    std::string name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      err = Usage();
      return false;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      err = "flag provided but not defined: -" + name + "\n" + Usage();
      return false;
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!has_value) {
        f.value = "true";
      } else if (value == "1" || value == "t" || value == "T" || value == "true" ||
                 value == "TRUE" || value == "True") {
        f.value = "true";
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        f.value = "false";
      } else {
        err = "invalid boolean value \"" + value + "\" for -" + name + "\n" + Usage();
        return false;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        err = "flag needs an argument: -" + name + "\n" + Usage();
        return false;
      }
      value = args[++i];
    }
    f.value = value;
  }
  return true;
}

}  // namespace norrix::main
