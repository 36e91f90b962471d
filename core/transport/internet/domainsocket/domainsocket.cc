#include "core/transport/internet/domainsocket/domainsocket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "core/common/common.h"
#include "core/common/session/session.h"
#include "core/common/task/loops.h"
#include "core/transport/internet/accept_loop.h"
#include "core/transport/internet/dialer.h"
#include "core/transport/internet/listener.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"

namespace norrix::transport::internet::domainsocket {

namespace {

using Protocol = asio::local::stream_protocol;

Error Errno(int e) { return errors::FromCode(std::error_code(e, std::system_category())); }

const Config& ConfigOf(const StreamSettings& settings) {
  static const Config* empty = new Config();
  const auto* c =
      settings ? dynamic_cast<const Config*>(settings->protocol_settings.get()) : nullptr;
  return c != nullptr ? *c : *empty;
}

// The TLS settings, or null without a security layer. Never carry a plain stream when a security
// layer other than TLS was asked for.
Result<const tls::Config*> SecurityOf(const StreamSettings& settings) {
  const tls::Config* tls_config = tls::ConfigFromStreamSettings(settings);
  if (settings && settings->security_settings && tls_config == nullptr) {
    return std::unexpected(
        newError("unsupported security settings: ", settings->security_type).AtError());
  }
  return tls_config;
}

// The exclusive lock on "<path>.lock" that a listener on a file-system path holds.
class FileLocker {
 public:
  // Creates (or truncates) the lock file, never through a symbolic link, and locks it. The lock
  // is taken without waiting: a lock held elsewhere fails the listen at once instead of holding
  // up the caller for as long as the other holder lives.
  static Result<std::unique_ptr<FileLocker>> Acquire(std::string path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(Error::PathOp("open", path, Errno(errno)));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      Error cause = Errno(errno);
      close(fd);
      return std::unexpected(newError("failed to lock file: ", path).Base(cause));
    }
    return std::unique_ptr<FileLocker>(new FileLocker(std::move(path), fd));
  }

  // Unlocks, closes and deletes the file; each step runs even when an earlier one failed, and a
  // failure is only logged.
  void Release() {
    if (flock(fd_, LOCK_UN) != 0) {
      errors::WriteToLog(newError("failed to unlock file: ", path_).Base(Errno(errno)));
    }
    if (close(fd_) != 0) {
      errors::WriteToLog(newError("failed to close file: ", path_).Base(Errno(errno)));
    }
    if (unlink(path_.c_str()) != 0) {
      errors::WriteToLog(newError("failed to remove file: ", path_).Base(Errno(errno)));
    }
  }

 private:
  FileLocker(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

class Listener final : public internet::Listener {
 public:
  Listener(Endpoint addr, std::string path, std::shared_ptr<AcceptLoop<Protocol>> loop,
           std::unique_ptr<FileLocker> locker)
      : addr_(std::move(addr)),
        path_(std::move(path)),
        loop_(std::move(loop)),
        locker_(std::move(locker)) {}
  ~Listener() override { Close(); }

  net::Destination Addr() const override { return net::DestinationFromAddr(addr_); }
  const Endpoint& UnixAddr() const { return addr_; }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    if (locker_) locker_->Release();
    loop_->Close();
    // A socket on a path leaves its file behind when closed: remove it, as the listener made it.
    if (locker_) unlink(path_.c_str());
    return {};
  }

 private:
  Endpoint addr_;
  std::string path_;
  std::shared_ptr<AcceptLoop<Protocol>> loop_;
  std::unique_ptr<FileLocker> locker_;  // null for an abstract name
  std::atomic<bool> closed_{false};
};

Awaitable<Result<ConnectionPtr>> Dial(session::Context ctx, net::Destination dest,
                                      StreamSettings settings) {
  const Config& config = ConfigOf(settings);
  Result<Endpoint> ep = GetUnixAddr(config);
  if (!ep) co_return std::unexpected(ep.error());
  Result<const tls::Config*> tls_config = SecurityOf(settings);
  if (!tls_config) co_return std::unexpected(tls_config.error());
  Executor ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<Protocol::socket>(ex);
  // No time limit of its own, but the dial ends with the session.
  auto reg = ctx.OnCancel([socket, ex] {
    asio::post(ex, [socket] {
      boost::system::error_code ec;
      socket->close(ec);
    });
  });
  auto [ec] = co_await socket->async_connect(*ep, kUseTuple);
  reg.Reset();
  if (ctx.Done()) co_return std::unexpected(ctx.Err());
  if (ec) {
    co_return std::unexpected(
        newError("failed to dial unix: ", config.path()).Base(buf::FromIoError(ec)).AtWarning());
  }
  ConnectionPtr conn = UnixConnection::New(std::move(*socket));
  // The destination only names the server when the settings name none; the ALPN list is the
  // settings' own or the TLS default.
  if (*tls_config != nullptr) {
    conn =
        tls::Client(std::move(conn), tls::GetTLSConfig(**tls_config, {tls::WithDestination(dest)}));
  }
  co_return conn;
}

Result<ListenerPtr> Listen(session::Context ctx, net::Address, net::Port, StreamSettings settings,
                           ConnHandler handler) {
  const Config& config = ConfigOf(settings);
  Result<Endpoint> ep = GetUnixAddr(config);
  if (!ep) return std::unexpected(ep.error());
  Result<const tls::Config*> tls_config = SecurityOf(settings);
  if (!tls_config) return std::unexpected(tls_config.error());
  Protocol::acceptor acceptor(task::DefaultLoops().Next());
  boost::system::error_code ec;
  acceptor.open(Protocol(), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        newError("failed to listen domain socket").Base(buf::FromIoError(ec)).AtWarning());
  }
  std::unique_ptr<FileLocker> locker;
  if (!config.abstract()) {
    auto locked = FileLocker::Acquire(config.path() + ".lock");
    if (!locked) {
      acceptor.close(ec);
      unlink(config.path().c_str());
      return std::unexpected(locked.error());
    }
    locker = std::move(*locked);
  }
  // Made once for the listener; each accepted connection is wrapped in TLS (this transport has no
  // header disguise).
  AcceptLoop<Protocol>::Wrap wrap;
  if (*tls_config != nullptr) {
    tls::TlsConfigPtr server_tls = tls::GetTLSConfig(**tls_config);
    wrap = [server_tls](std::shared_ptr<Connection> c) -> std::shared_ptr<Connection> {
      return tls::Server(std::move(c), server_tls);
    };
  }
  auto loop = std::make_shared<AcceptLoop<Protocol>>(std::move(acceptor), std::move(wrap),
                                                     std::move(handler), newError);
  loop->Start();
  return std::make_shared<Listener>(*ep, config.path(), std::move(loop), std::move(locker));
}

}  // namespace

Result<Endpoint> GetUnixAddr(const Config& config) {
  if (config.path().empty()) return std::unexpected(newError("empty domain socket path"));
  std::string name = config.path();
  if (config.abstract() && name[0] != '\0') name.insert(name.begin(), '\0');
  if (name.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(newError("domain socket path too long: ", config.path()));
  }
  return Endpoint(name);
}

void Register() {
  common::Must(RegisterProtocolConfigCreatorByName("domainsocket",
                                                   [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("domainsocket", Dial));
  common::Must(RegisterTransportListener("domainsocket", Listen));
}

}  // namespace norrix::transport::internet::domainsocket
