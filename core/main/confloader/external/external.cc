/*
 * Turns the name of a configuration source into its bytes, choosing by prefix between standard
 * input, a fetch by the control tool and a file. Only file names go through environment expansion;
 * the prefixes are matched on the name as given. Register puts this loader behind LoadConfig.
 */
#include "core/main/confloader/external/external.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/common/platform/ctlcmd/ctlcmd.h"
#include "core/main/confloader/confloader.h"

namespace norrix::main::confloader::external {
namespace {

constexpr errors::Component newError{"core/main/confloader/external"};

// The cast matters: std::isalnum is undefined for negative values other than EOF, which a plain
// char can hold.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string ExpandEnv(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    std::string name;
    size_t end;
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string::npos) {
        // An unclosed brace expands to nothing, like an unset name.
        break;
      }
      name = s.substr(i + 2, close - i - 2);
      end = close;
    } else {
      size_t j = i + 1;
      while (j < s.size() && IsNameChar(s[j])) ++j;
      // No name follows, as in "$.", so the dollar sign stays as text.
      if (j == i + 1) {
        out += s[i];
        continue;
      }
      name = s.substr(i + 1, j - i - 1);
      // Index of the last character consumed, since the loop's ++i then steps past it.
      end = j - 1;
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
    i = end;
  }
  return out;
}

Result<std::string> LoadConfigFile(const std::string& name) {
  if (name == "stdin:") return ReadAllStdin();
  if (name.starts_with("http://") || name.starts_with("https://")) {
    return platform::ctlcmd::Run({"fetch", name});
  }
  std::string path = ExpandEnv(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        newError("config file not readable")
            .Base(Error::PathOp("open", path, Error::Foreign(std::strerror(errno)))));
  }
  // The result is inspected only after the close, so a failed read also releases the descriptor.
  auto out = ReadAllFd(fd, path);
  ::close(fd);
  if (!out) {
    return std::unexpected(
        newError("failed to load config file: ", path).AtWarning().Base(out.error()));
  }
  return out;
}

void Register() { SetConfigFileLoader(LoadConfigFile); }

}  // namespace norrix::main::confloader::external
