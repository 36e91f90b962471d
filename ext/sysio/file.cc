/*
 * Reads files, descriptors and assets whole into strings and writes strings out, returning
 * failures as values. ReadFile uses the replaceable opener when one is set and ReadFromDisk
 * otherwise. ReadAsset checks a name twice, first as text and then as the path it resolves to,
 * before passing it to ReadFile. The read and write loops repeat calls interrupted by a signal.
 */
#include "ext/sysio/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/common/platform/platform.h"

namespace norrix::sysio {
namespace {

Error OsError(const char* op, const std::string& path, int err) {
  return Error::PathOp(op, path, Error::Foreign(std::strerror(err)));
}

Result<std::string> ReadFromDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(OsError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // The open descriptor is examined rather than the path, so the type checked is that of the file
  // being read. The error text is built before `closer` runs, so close cannot disturb errno.
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return std::unexpected(newError("not a regular file: ", path));
  }
  std::string out;
  // The size only saves reallocations. A pipe has no useful size and a file may grow, so the loop
  // below runs to the end of input and enforces the limit itself.
  if (S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<unsigned long long>(st.st_size) <= kMaxFileSize) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError("read", path, errno));
    }
    if (n == 0) return out;
    // Checked before appending, so `out` never passes the limit; a file of exactly kMaxFileSize
    // bytes is accepted.
    if (out.size() + static_cast<size_t>(n) > kMaxFileSize) {
      return std::unexpected(newError("file too large: ", path));
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

FileReaderFunc& Reader() {
  // Never deleted, so the opener remains usable while static objects are destroyed at exit. An
  // empty function means reading from disk.
  static FileReaderFunc* reader = new FileReaderFunc();
  return *reader;
}

}  // namespace

void SetFileReader(FileReaderFunc reader) { Reader() = std::move(reader); }

Result<std::string> ReadFile(const std::string& path) {
  if (Reader()) return Reader()(path);
  return ReadFromDisk(path);
}

Result<std::string> ReadAll(int fd, size_t limit) {
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Syscall("read", Error::Foreign(std::strerror(errno))));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) {
      return std::unexpected(newError("input larger than ", limit, " bytes"));
    }
    out.append(chunk, static_cast<size_t>(n));
  }
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Syscall("write", Error::Foreign(std::strerror(errno)));
    }
    // A short write leaves the unwritten tail in `data` for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadAsset(const std::string& name) {
  std::string cleaned = platform::CleanPath(name);
  // Cleaning moves any ".." that climbs out to the front, so these tests suffice for the text. A
  // name such as "..data" is still allowed.
  if (cleaned.starts_with('/') || cleaned == ".." || cleaned.starts_with("../")) {
    return std::unexpected(newError("asset file outside the asset directory: ", name));
  }
  std::string path = platform::GetAssetLocation(cleaned);
  // Links inside the directory may point anywhere: what they lead to must still lie inside it, and
  // be a regular file (a FIFO would block the tool, a device may never end).
  std::unique_ptr<char, decltype(&::free)> dir(
      ::realpath(platform::GetAssetLocation("").c_str(), nullptr), &::free);
  std::unique_ptr<char, decltype(&::free)> file(::realpath(path.c_str(), nullptr), &::free);
  if (!dir || !file) return ReadFile(path);  // the reader reports what is missing
  std::string_view d(dir.get()), f(file.get());
  // The slash test keeps out siblings that share a prefix: for "/a/assets", the path
  // "/a/assets-old/x" has '-' at index 9. The root directory already ends in its slash, so it
  // needs the exception.
  bool inside = f.size() > d.size() && f.starts_with(d) && (d == "/" || f[d.size()] == '/');
  if (!inside) return std::unexpected(newError("asset file outside the asset directory: ", name));
  struct stat st;
  if (::stat(file.get(), &st) != 0) return std::unexpected(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(newError("asset file is not a regular file: ", name));
  // A replaced opener receives the resolved path here, but the unresolved asset path when realpath
  // failed above.
  return ReadFile(file.get());
}

}  // namespace norrix::sysio
