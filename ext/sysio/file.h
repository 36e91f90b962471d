#pragma once
// File helpers of the control tool: whole-file reads through a replaceable opener.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/common/errors/errors.h"

namespace norrix::sysio {

inline constexpr errors::Component newError{"ext/sysio"};

// A file is read whole into memory; larger files (or endless ones such as /dev/zero) fail.
inline constexpr size_t kMaxFileSize = 256u << 20;

// Reads the whole content behind `path`: the opener's one job.
using FileReaderFunc = std::function<Result<std::string>(const std::string& path)>;

// Sets the process-wide opener (tests); an empty function restores the default, which reads the
// file from disk: regular files and pipes only, at most kMaxFileSize bytes.
void SetFileReader(FileReaderFunc reader);

// The whole content of the file; the opener's error (for example the operating system's message
// with the path) is returned unchanged.
Result<std::string> ReadFile(const std::string& path);

// Reads a descriptor to its end (standard input); more than `limit` bytes fail with "input
// larger than" and the limit.
Result<std::string> ReadAll(int fd, size_t limit);

// Writes all of `data`, retrying short writes.
Error WriteAll(int fd, std::string_view data);

// ReadFile of the file `name` in the asset directory (GetAssetLocation). A name that would lead
// out of that directory (an absolute path, ".." elements reaching above it, or a symbolic link to
// a file outside it) is refused, and so is anything but a regular file (FIFOs, devices).
Result<std::string> ReadAsset(const std::string& name);

}  // namespace norrix::sysio
