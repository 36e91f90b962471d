/*
 * Parses durations and command-line flags. Flags are declared first, with a kind, a default and a
 * usage text; Parse then walks the arguments, stores the values as text and leaves the remaining
 * arguments in Args(). Duration texts are checked during Parse and converted again when read.
 * Failures come back as a message followed by the usage text, and nothing is printed here.
 */
#include "core/main/flags.h"

#include <cstdint>
#include <limits>

namespace norrix::main {
namespace {

constexpr errors::Component newError{"core/main"};

// Nanoseconds per unit; 0 for an unknown unit.
int64_t UnitOf(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return int64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return int64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Adds up number-and-unit terms in unsigned nanoseconds and applies the sign last, so it covers
// the whole text: "-1h30m" is -(3600 + 1800) seconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    return std::unexpected(newError("invalid duration \"", std::string(text), "\""));
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "5" fails below because its unit is empty.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // A whole part and an optional fraction, at least one digit between them.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before the step, so whole * 10 plus any digit stays within kMax.
      if (whole > (kMax - 9) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    // Fraction digits are added to this count too, so ".5s" and "1.s" pass while ".s" fails.
    size_t digits = i;
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && IsDigit(s[i]); ++i, ++digits) {
        if (scale <= kMax / 10 / 10) {  // later digits cannot reach a nanosecond
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (digits == 0 || overflow) return invalid();
    size_t u = i;
    while (u < s.size() && !IsDigit(s[u]) && s[u] != '.') ++u;
    const int64_t unit = UnitOf(s.substr(i, u - i));
    if (unit == 0) return invalid();
    const uint64_t per = static_cast<uint64_t>(unit);
    // Dividing the limit avoids a product that wraps: 2562047h fits, 2562048h does not.
    if (whole > kMax / per) return invalid();
    uint64_t value = whole * per;
    // For "1.5s" frac is 5 and scale is 10, giving 5 * 1000000000 / 10 = 500000000 ns. The cast
    // drops what is below a nanosecond, so "1.5ns" is 1 ns.
    value += static_cast<uint64_t>(static_cast<long double>(frac) * per / scale);
    if (value > kMax || total > kMax - value) return invalid();
    total += value;
    s.remove_prefix(u);
  }
  const auto signed_total = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(negative ? -signed_total : signed_total);
}

void FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // The default is stored twice: Parse overwrites value, while def stays for the usage text.
  flags_[name] = Flag{Kind::kString, def, def, std::move(usage), {}, nullptr};
}

void FlagSet::Bool(const std::string& name, std::string usage, bool def) {
  std::string v = def ? "true" : "false";
  flags_[name] = Flag{Kind::kBool, v, v, std::move(usage), {}, nullptr};
}

void FlagSet::Duration(const std::string& name, std::string def, std::string usage) {
  flags_[name] = Flag{Kind::kDuration, def, def, std::move(usage), {}, nullptr};
}

void FlagSet::List(const std::string& name, std::string usage, ListCheck check) {
  flags_[name] = Flag{Kind::kList, "", "", std::move(usage), {}, std::move(check)};
}

// An undeclared name makes at() throw. Parse has already refused bad texts, so zero stands in only
// for a default that does not parse.
std::chrono::nanoseconds FlagSet::GetDuration(const std::string& name) const {
  auto d = ParseDuration(flags_.at(name).value);
  return d ? *d : std::chrono::nanoseconds(0);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    switch (f.kind) {
      case Kind::kString:
        out += " string";
        break;
      case Kind::kDuration:
        out += " duration";
        break;
      case Kind::kList:
        out += " value";
        break;
      case Kind::kBool:
        break;
    }
    out += "\n    \t" + f.usage;
    const bool zero = f.def.empty() || f.def == "false" || f.def == "0";
    if (!zero) {
      out += f.kind == Kind::kString ? " (default \"" + f.def + "\")" : " (default " + f.def + ")";
    }
    out += "\n";
  }
  return out;
}

// Flags take effect as they are met: after a failure, those before the bad one keep their new
// values. A second call resets args_ and help_ but not the flags, so list values accumulate.
bool FlagSet::Parse(const std::vector<std::string>& args, std::string& err) {
  help_ = false;
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the flags
    if (a == "--") {
      ++i;
      break;
    }
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    // Refuses a third dash or a missing name, as in "---x" or "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      err = "bad flag syntax: " + a + "\n" + Usage();
      return false;
    }
    std::string name = body, value;
    bool has_value = false;
    // Only the first equals sign splits: "-a=b=c" gives a the value "b=c".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end() && (name == "h" || name == "help")) {
      help_ = true;
      err = Usage();
      return false;
    }
    if (it == flags_.end()) {
      err = "flag provided but not defined: -" + name + "\n" + Usage();
      return false;
    }
    Flag& f = it->second;
    auto bad_value = [&](const std::string& why) {
      err = "invalid value \"" + value + "\" for flag -" + name + ": " + why + "\n" + Usage();
      return false;
    };
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the flags.
    if (f.kind == Kind::kBool) {
      if (!has_value) {
        f.value = "true";
      } else if (value == "1" || value == "t" || value == "T" || value == "true" ||
                 value == "TRUE" || value == "True") {
        f.value = "true";
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        f.value = "false";
      } else {
        return bad_value("parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        err = "flag needs an argument: -" + name + "\n" + Usage();
        return false;
      }
      // Taken whatever it looks like, so a value such as "-90m" may start with a dash.
      value = args[++i];
    }
    switch (f.kind) {
      case Kind::kDuration:
        if (!ParseDuration(value)) return bad_value("parse error");
        f.value = value;
        break;
      case Kind::kList:
        if (f.check) {
          if (Error e = f.check(value)) return bad_value(e.String());
        }
        f.list.push_back(value);
        break;
      default:
        f.value = value;
    }
  }
  // Here i is the first argument not consumed; a "--" has already been stepped over.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

}  // namespace norrix::main
