/*
 * Reads a configuration source into one string. LoadConfig hands the name to the process-wide
 * hook; with none set it ignores the name and drains standard input through the capped descriptor
 * loop.
 */
#include "core/main/confloader/confloader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norrix::main::confloader {
namespace {

// Never deleted, so the hook outlives the destruction of other statics.
ConfigFileLoader& Hook() {
  static ConfigFileLoader* hook = new ConfigFileLoader();
  return *hook;
}

}  // namespace

void SetConfigFileLoader(ConfigFileLoader loader) { Hook() = std::move(loader); }

Result<std::string> ReadAllFd(int fd, const std::string& path) {
  std::string out;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // Tested before appending, so out never passes the limit; a source of exactly kMaxConfigSize
      // bytes is accepted.
      if (out.size() + static_cast<size_t>(n) > kMaxConfigSize) {
        return std::unexpected(
            errors::New("configuration larger than ", kMaxConfigSize, " bytes: ", path));
      }
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return std::unexpected(Error::PathOp("read", path, Error::Foreign(std::strerror(errno))));
    }
  }
}

Result<std::string> ReadAllStdin() { return ReadAllFd(0, "/dev/stdin"); }

Result<std::string> LoadConfig(const std::string& name) {
  if (!Hook()) return ReadAllStdin();
  return Hook()(name);
}

}  // namespace norrix::main::confloader
