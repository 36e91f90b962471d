#pragma once
// Test and benchmark helpers for TLS: loopback TCP connections, certificates made for the tests,
// and an external program with piped standard streams. For tests and benchmarks only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/buf/io.h"
#include "core/common/protocol/tls/cert/cert.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/internet/tls/config.h"

extern char** environ;

namespace norrix::transport::internet::tls::testing {

using asio::ip::tcp;

// Two connected loopback TCP connections, each on a strand of the context.
inline std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> SocketPair(
    asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(asio::make_strand(io));
  a.connect(acc.local_endpoint());
  tcp::socket b(asio::make_strand(io));
  acc.accept(b);
  return {TCPConnection::New(std::move(a)), TCPConnection::New(std::move(b))};
}

// A plain TCP connection to a loopback port.
inline std::shared_ptr<Connection> DialLoopback(asio::io_context& io, uint16_t port) {
  tcp::socket s(asio::make_strand(io));
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return TCPConnection::New(std::move(s));
}

namespace cert = protocol::tls::cert;

// An authority that can sign certificates.
inline cert::Option Authority(std::string name) {
  return [name](cert::Template& t) {
    t.is_ca = true;
    t.basic_constraints_valid = true;
    t.key_usage |= cert::kKeyUsageCertSign;
    t.common_name = name;
  };
}

// Valid from `from` to `to` relative to now.
inline cert::Option Validity(std::chrono::seconds from, std::chrono::seconds to) {
  return [from, to](cert::Template& t) {
    const auto now = std::chrono::system_clock::now();
    t.not_before = now + from;
    t.not_after = now + to;
  };
}

// Writes text to a file and returns its path.
inline std::string WriteTemp(const std::string& text) {
  char path[] = "/tmp/norrix-tls-XXXXXX";
  int fd = ::mkstemp(path);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  return path;
}

// An external program with its standard input and output on pipes (standard error goes with
// standard output). Killed and reaped when destroyed.
class Subprocess {
 public:
  explicit Subprocess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Subprocess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    if (reader_.joinable()) reader_.join();
  }

  bool Started() const { return pid_ > 0; }
  void Send(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Waits until the output holds `text` (true) or the program ended without it / the time ran
  // out (false).
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return out_.find(text) != std::string::npos || eof_;
    }) && out_.find(text) != std::string::npos;
  }
  // Waits for the program's output to end, then gives all of it.
  std::string WaitOutput(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return eof_; });
    return out_;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// The port of an "ACCEPT host:port" line that openssl s_server prints when it listens.
inline uint16_t AcceptPort(const std::string& out) {
  size_t at = out.find("ACCEPT ");
  if (at == std::string::npos) return 0;
  size_t end = out.find('\n', at);
  std::string line = out.substr(at, end - at);
  size_t colon = line.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

// TLS settings of a server presenting a self-signed certificate for `name`, made once per name.
// Configuring it also makes every TLS client of the process trust that certificate.
inline const Config& SelfSignedServer(const std::string& name) {
  static std::mutex mu;
  static auto* made = new std::map<std::string, const Config*>();
  std::lock_guard lock(mu);
  const Config*& c = (*made)[name];
  if (c == nullptr) {
    auto pem =
        cert::ToPEM(cert::MustGenerate(nullptr, {cert::CommonName(name), cert::DNSNames({name})}));
    auto* t = new Config();
    auto* crt = t->add_certificate();
    crt->set_certificate(pem.certificate);
    crt->set_key(pem.private_key);
    c = t;
  }
  return *c;
}

}  // namespace norrix::transport::internet::tls::testing
