/*
 * Parses a command's arguments from left to right into variables that the caller owns. String and
 * Bool come first and record where each value goes; Parse then looks up each name with Find,
 * writes through the recorded pointer and keeps what follows the flags for Args. The targets must
 * outlive Parse. Flags set before a failure keep their new values.
 */
#include "ext/tools/control/flags.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "ext/tools/control/command.h"

namespace norrix::tools::control {

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // Which of the two pointers is set tells the kind of flag later. The default is copied now
  // because Parse overwrites the target.
  flags_.push_back({std::move(name), std::move(usage), target, nullptr, *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  // A false default is stored as empty text, so the listing shows no default for it.
  flags_.push_back({std::move(name), std::move(usage), nullptr, target, *target ? "true" : ""});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

void FlagSet::PrintDefaults(std::ostream& err) const {
  err << "Usage of " << name_ << ":\n";
  for (const Flag& f : flags_) {
    err << "  -" << f.name << (f.text ? " string" : "") << "\n    \t" << f.usage;
    if (!f.default_text.empty()) {
      err << " (default " << (f.text ? "\"" + f.default_text + "\"" : f.default_text) << ")";
    }
    err << "\n";
  }
}

Error FlagSet::Fail(std::ostream& err, std::string message) const {
  err << message << "\n";
  PrintDefaults(err);
  return errors::New(std::move(message));
}

Error FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" and an empty argument are positional.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    // After one or two dashes are removed, "---x" leaves "-x" and "-=x" leaves "=x", neither of
    // which has a usable name.
    if (a.empty() || a[0] == '-' || a[0] == '=') {
      return Fail(err, "bad flag syntax: " + args[i]);
    }
    std::string_view name = a;
    std::optional<std::string> value;
    // Splits at the first "=" only, so "-a=b=c" has the value "b=c". "-a=" gives an empty value,
    // which is not the same as none.
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
    }
    const Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") {
        PrintDefaults(err);
        return ErrHelp();
      }
      return Fail(err, "flag provided but not defined: -" + std::string(name));
    }
    if (f->boolean != nullptr) {
      if (!value || *value == "true" || *value == "1") {
        *f->boolean = true;
      } else if (*value == "false" || *value == "0") {
        *f->boolean = false;
      } else {
        return Fail(err, "invalid boolean value \"" + *value + "\" for -" + std::string(name));
      }
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        return Fail(err, "flag needs an argument: -" + std::string(name));
      }
      // Takes the next argument whatever it looks like, even with a leading dash, and steps past
      // it.
      value = args[++i];
    }
    *f->text = std::move(*value);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace norrix::tools::control
