/*
 * Serves a gRPC API over connections that arrive through the app's own routing, with no listening
 * port added here. Commander registers an Outbound under its tag; a session sent to that handler
 * gets a socket pair, one end of which is relayed to the session's link while the other is queued
 * in the OutboundListener. A serving thread takes descriptors from that queue and gives them to
 * the gRPC server. The queue is thus the meeting point of coroutines and a blocking thread, and
 * closing it is what ends the thread. Shutdown relies on that thread being joined before the
 * server is stopped and destroyed.
 */
#include "core/app/commander/commander.h"

#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "core/common/buf/readers.h"
#include "core/common/buf/writers.h"
#include "core/common/common.h"
#include "core/common/registry.h"
#include "core/common/serial/typed_message.h"
#include "core/common/session/session.h"
#include "core/instance.h"
#include "core/proxy/relay.h"
#include "core/transport/internet/system_connection.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::app::commander {

namespace {

namespace pipe = transport::pipe;
using LocalSocketConnection = transport::internet::SocketConnection<asio::local::stream_protocol>;

constexpr proxy::RelayWords kRelayWords{newError, "failed to transfer request",
                                        "failed to transfer response"};

// Closes both directions with an error, so the other side of the link sees a failure and not a
// normal end of data.
void Interrupt(const transport::Link& link) {
  pipe::CloseError(link.reader);
  pipe::CloseError(link.writer);
}

}  // namespace

// Every failure maps to UNKNOWN; the error text is the only detail a caller receives.
grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.String());
}

// ---------------------------------------------------------------------------------------------
// OutboundListener

OutboundListener::~OutboundListener() { Close(); }

// Takes ownership of `fd` in every case. If the listener is closed or already holds kSlots
// descriptors, `fd` is closed and the relay on the other end of the pair sees the stream end. It
// never blocks, which matters because Dispatch calls it from a coroutine.
void OutboundListener::Add(int fd) {
  {
    std::lock_guard lock(mu_);
    if (!done_ && queue_.size() < kSlots) {
      queue_.push_back(fd);
      ready_.notify_one();
      return;
    }
  }
  ::close(fd);
}

// Blocks the calling thread until there is a descriptor or the listener closes. The caller owns
// the descriptor it gets.
Result<int> OutboundListener::Accept() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
  // Closing takes precedence over queued entries; Close disposes of those.
  if (done_) return std::unexpected(newError("listen closed"));
  int fd = queue_.front();
  queue_.pop_front();
  return fd;
}

// Can be called repeatedly: a later call finds an empty queue. Descriptors still waiting are
// swapped out under the lock and closed after it is released, so none leaks and no system call
// holds up Add or Accept.
Error OutboundListener::Close() {
  std::deque<int> left;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    left.swap(queue_);
  }
  ready_.notify_all();
  for (int fd : left) ::close(fd);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Outbound

Outbound::Outbound(std::string tag, std::shared_ptr<OutboundListener> listener,
                   features::policy::Session policy)
    : tag_(std::move(tag)), listener_(std::move(listener)), policy_(policy) {}

Error Outbound::Start() {
  std::unique_lock lock(access_);
  closed_ = false;
  return {};
}

// The exclusive lock waits for any Dispatch that is between its closed_ check and its Add. Closing
// the listener also makes Accept fail, which ends the Commander's serving thread.
Error Outbound::Close() {
  std::unique_lock lock(access_);
  closed_ = true;
  return listener_->Close();
}

Awaitable<void> Outbound::Dispatch(session::Context ctx, transport::Link link) {
  int fds[2];
  {
    // Shared, so sessions can enter side by side while Close is kept out. The block ends before
    // the first co_await: a coroutine may resume on another thread, and this lock must be released
    // by the thread that took it.
    std::shared_lock lock(access_);
    if (closed_) {
      Interrupt(link);
      co_return;
    }
    // Both ends non-blocking: gRPC's poller and ours never wait inside a read or a write.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      errors::WriteToLog(
          newError("failed to make an API connection")
              .AtWarning()
              .Base(errors::FromCode(std::error_code(errno, std::generic_category()))),
          session::ExportIDToError(ctx));
      Interrupt(link);
      co_return;
    }
    // fds[1] now belongs to the listener, whatever becomes of it. From here on this function
    // answers only for fds[0].
    listener_->Add(fds[1]);
  }
  const Executor ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(ex);
  // On failure the descriptor has not passed to the socket, so it is closed by hand; on success
  // the socket closes it.
  if (boost::system::error_code ec =
          transport::internet::AdoptSocket(socket, asio::local::stream_protocol(), fds[0])) {
    ::close(fds[0]);
    Interrupt(link);
    co_return;
  }
  auto conn =
      LocalSocketConnection::New(std::move(socket), asio::local::stream_protocol::endpoint());
  auto relay = std::make_shared<proxy::TargetRelay>(kRelayWords);
  relay->Prepare(ctx, ex, policy_);
  relay->conn = conn;
  // The request direction runs from the link into the socket, towards gRPC; the response direction
  // runs from the socket back to the link.
  relay->request.reader = link.reader;
  relay->request.writer = buf::NewWriter(conn);
  relay->request.half_close = conn;
  relay->response.reader = buf::NewReader(conn);
  relay->response.writer = link.writer;
  // The routing task stays here for the connection's life: the session that reached the API is
  // the inbound's, not this handler's to hand over.
  Error err = co_await proxy::RunRelay(proxy::WithSession(ctx, nullptr), std::move(relay));
  if (err) {
    errors::WriteToLog(newError("API connection ends").Base(err), session::ExportIDToError(ctx));
    Interrupt(link);
  } else {
    // After a clean finish the writer is closed normally, so the response ends as complete, while
    // the reader is closed with an error because nobody will take further request data.
    common::Close(link.writer);
    pipe::CloseError(link.reader);
  }
}

// ---------------------------------------------------------------------------------------------
// Commander

Result<std::shared_ptr<Commander>> Commander::New(const session::Context& ctx,
                                                  const Config& config) {
  auto c = std::shared_ptr<Commander>(new Commander());
  c->tag_ = config.tag();
  // Start deals with either feature being null: without an outbound manager it fails, without a
  // policy manager it uses the default session policy.
  Error err = core::RequireFeatures(ctx, [c](std::shared_ptr<features::outbound::Manager> ohm,
                                             std::shared_ptr<features::policy::Manager> policy) {
    c->ohm_ = std::move(ohm);
    c->policy_ = std::move(policy);
  });
  if (err) return std::unexpected(err);
  // Each entry is decoded, turned into an object and checked to be a Service. The first failure
  // ends the whole construction, so a Commander never runs with part of its configured services.
  for (const auto& typed : config.service()) {
    auto msg = serial::GetInstance(typed);
    if (!msg) return std::unexpected(msg.error());
    auto obj = common::CreateObject(ctx, **msg);
    if (!obj) return std::unexpected(obj.error());
    auto service = std::dynamic_pointer_cast<Service>(*obj);
    if (!service) return std::unexpected(newError("not a Service."));
    c->services_.push_back(std::move(service));
  }
  return c;
}

// Destroying a std::thread that is still joinable terminates the program, so Close must join it
// first. If the server never started, Close does nothing.
Commander::~Commander() { Close(); }

Error Commander::Start() {
  std::shared_ptr<OutboundListener> listener;
  {
    std::lock_guard lock(mu_);
    // Starting again while the server runs succeeds without doing anything.
    if (server_) return {};
    grpc::ServerBuilder builder;
    // Services have to be on the builder before BuildAndStart.
    for (const auto& s : services_) s->Register(builder);
    server_ = builder.BuildAndStart();
    if (!server_) return newError("failed to start grpc server").AtError();
    listener_ = std::make_shared<OutboundListener>();
    listener = listener_;
    // A new flag for each start, shared with the thread, which reads it to tell an expected end
    // from an unexpected one.
    stopping_ = std::make_shared<std::atomic<bool>>(false);
    // The server is captured as a raw pointer. It stays valid because Close joins this thread
    // before it resets server_.
    serving_ = std::thread([server = server_.get(), listener, stopping = stopping_] {
      for (;;) {
        Result<int> fd = listener->Accept();
        if (!fd) {
          // Serving ends when the API's handler is closed before the app (the outbound manager
          // closes it at shutdown): worth a line, unlike the app's own Close.
          if (!stopping->load()) {
            errors::WriteToLog(newError("failed to start grpc server").AtError().Base(fd.error()));
          }
          return;
        }
        // The server owns the descriptor from here on and closes it with the connection.
        grpc::AddInsecureChannelFromFd(server, *fd);
      }
    });
  }
  // From here mu_ is no longer held, so calls into the manager cannot deadlock on it. An error
  // returned from this point leaves the server and its thread running until Close.
  if (!ohm_) return newError("no outbound handler manager for the API").AtError();
  // Makes room for the new handler under the same tag. A failure is only logged, and AddHandler
  // decides the outcome of Start.
  if (Error err = ohm_->RemoveHandler(session::Context(), tag_)) {
    errors::WriteToLog(newError("failed to remove existing handler").Base(err));
  }
  const features::policy::Session policy =
      policy_ ? policy_->ForLevel(0) : features::policy::SessionDefault();
  return ohm_->AddHandler(session::Context(),
                          std::make_shared<Outbound>(tag_, std::move(listener), policy));
}

Error Commander::Close() {
  std::lock_guard lock(mu_);
  if (!server_) return {};
  // The serving thread ends first: it must not hand the server a connection while it stops.
  stopping_->store(true);
  listener_->Close();
  if (serving_.joinable()) serving_.join();
  // A deadline of now cancels calls still in progress instead of waiting for them. Wait then
  // returns once shutdown is complete, after which the server can be destroyed.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // Null marks the stopped state: a second Close returns early, and a later Start builds a new
  // server, queue and thread.
  server_.reset();
  return {};
}

// Ties the Config message type to Commander::New, so that a Commander can be created from its
// configuration.
void Register() { common::Must(common::RegisterMaker<Config>(Commander::New)); }

}  // namespace norrix::app::commander
