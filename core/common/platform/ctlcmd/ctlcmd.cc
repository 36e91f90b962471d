/*
 * Starts a program with its three standard streams redirected, then serves all of them from one
 * poll loop until each is closed. Only then does it wait for the child and turn the exit status
 * into a result: standard output on success, or an error carrying standard error. Run only picks
 * the program path; RunProgram does the work.
 */
#include "core/common/platform/ctlcmd/ctlcmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/platform/platform.h"

extern char** environ;

namespace norrix::platform::ctlcmd {
namespace {

Error SysErr(const char* call, int err) {
  return Error::Syscall(call, Error::Foreign(std::strerror(err)));
}

// Owns one descriptor and closes it on scope exit, so every early return below cleans up. Reset
// may be called repeatedly. Do not copy an Fd: both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<std::string> Run(const std::vector<std::string>& args,
                        const std::optional<std::string>& input) {
  return RunProgram(GetToolLocation("norrixctl"), args, input);
}

Result<std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                               const std::optional<std::string>& input) {
  // Checked first so that a missing program gets its own message instead of a general start
  // failure.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(newError("norrixctl doesn't exist")
                               .Base(Error::PathOp("stat", path, SysErr("stat", errno))));
  }

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child. The copies that dup2 makes as 0, 1 and 2
  // do not have the flag and stay open there.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(newError("failed to start norrixctl").Base(SysErr("pipe", errno)));
  }
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(newError("failed to start norrixctl").Base(SysErr("pipe", errno)));
  }
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(newError("failed to start norrixctl").Base(SysErr("pipe", errno)));
  }
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  } else {
    // Without input the child reads end of file at once instead of sharing the parent's standard
    // input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  // The pointers borrow from path and args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Returns the error number directly and does not set errno, hence rc in the error below.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return std::unexpected(newError("failed to start norrixctl").Base(SysErr("posix_spawn", rc)));
  }
  // The parent must drop its copies of the child's ends. While it held a write end, out_r and
  // err_r would never reach end of file and the loop would not finish.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  if (!input) in_w.Reset();

  // Feed stdin and drain stdout/stderr together.
  std::string out, err_text;
  size_t written = 0;
  // Poll reports a pipe writable when only part of the input fits; a blocking write of the rest
  // would stall the draining of output.
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  char chunk[16384];
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    // Closed streams are left out, so positions shift from round to round; the idx values record
    // them, with -1 for absent.
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_w.fd >= 0) {
      idx_in = n;
      fds[n++] = {in_w.fd, POLLOUT, 0};
    }
    if (out_r.fd >= 0) {
      idx_out = n;
      fds[n++] = {out_r.fd, POLLIN, 0};
    }
    if (err_r.fd >= 0) {
      idx_err = n;
      fds[n++] = {err_r.fd, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLOUT, since a closed reader shows up as POLLERR.
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t w = ::write(in_w.fd, input->data() + written, input->size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading (EPIPE) or has all its input gets end of file.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) in_w.Reset();
    }
    for (auto [idx, fd, sink] : {std::tuple{idx_out, &out_r, &out}, {idx_err, &err_r, &err_text}}) {
      if (idx < 0 || fds[idx].revents == 0) continue;
      ssize_t r = ::read(fd->fd, chunk, sizeof chunk);
      if (r > 0) {
        sink->append(chunk, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd->Reset();
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string wait_text = WIFEXITED(status)
                                ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal: " + std::string(strsignal(WTERMSIG(status)));
    // Standard error goes in unchanged, trailing newline included. Output collected so far is
    // dropped.
    Error e = err_text.empty() ? newError("failed to execute norrixctl")
                               : newError("failed to execute norrixctl", ": ", err_text);
    return std::unexpected(e.Base(Error::Foreign(wait_text)));
  }
  return out;
}

}  // namespace norrix::platform::ctlcmd
