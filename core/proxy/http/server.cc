#include "core/proxy/http/server.h"

#include <chrono>
#include <utility>

#include "core/common/buf/io.h"
#include "core/common/buf/writers.h"
#include "core/common/log/log.h"
#include "core/common/protocol/http/headers.h"
#include "core/common/session/session.h"
#include "core/common/signal/timer.h"
#include "core/common/task/task.h"
#include "core/instance.h"
#include "core/proxy/http/protocol.h"
#include "core/proxy/http/stream.h"
#include "core/transport/pipe/pipe.h"

namespace norrix::proxy::http {
namespace {

using transport::internet::Connection;
using Duration = signal::ActivityTimer::Duration;

Duration ToTimer(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Duration>(d); }

Awaitable<Error> Failed(Error err) { co_return err; }

// A tunnel's copies fail with their own errors, unwrapped.
constexpr proxy::RelayWords kRelayWords{newError, nullptr, nullptr};

// Interim (1xx) responses relayed ahead of the final one; more is a broken upstream.
constexpr int kMaxInterimResponses = 8;

Awaitable<Error> WriteText(Connection& conn, std::string_view text) {
  co_return co_await buf::WriteAllBytes(
      conn, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

bool IsCONNECT(std::string_view method) {
  constexpr std::string_view kConnect = "CONNECT";
  if (method.size() != kConnect.size()) return false;
  for (size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) != kConnect[i]) return false;
  }
  return true;
}

// Whether a Proxy-Connection value asks to keep the connection: "keep-alive" in any case, with
// white space around it.
bool AsksKeepAlive(std::string_view value) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t first = value.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  value = value.substr(first, value.find_last_not_of(kSpace) - first + 1);
  constexpr std::string_view kKeepAlive = "keep-alive";
  if (value.size() != kKeepAlive.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kKeepAlive[i]) return false;
  }
  return true;
}

void RecordAccess(const net::Destination& from, std::string to) {
  if (!log::AccessEnabled()) return;
  log::Record(
      std::make_shared<log::AccessMessage>(from.String(), std::move(to), log::kAccessAccepted, ""));
}

Awaitable<Result<Request>> ReadRequest(MessageReader& client) {
  Result<std::string> head = co_await client.ReadHead(kMaxHeadBytes);
  if (!head) co_return std::unexpected(head.error());
  Result<std::optional<Parsed<Request>>> parsed =
      ParseRequest({reinterpret_cast<const uint8_t*>(head->data()), head->size()});
  if (!parsed) co_return std::unexpected(parsed.error());
  if (!*parsed) co_return std::unexpected(newError("incomplete request head"));
  co_return std::move((*parsed)->message);
}

// One plain request on its way: what its two tasks share. The tasks may outlive the run that
// started them when the other one failed, so they hold this, not the caller's frame.
struct Exchange {
  Request request;
  std::shared_ptr<MessageReader> client;
  std::shared_ptr<Connection> conn;
  transport::Link link;
  std::shared_ptr<signal::ActivityTimer> timer;
  bool reusable = false;  // the response was complete and delimited
};

// The request task: the head in origin form, then the body from the client.
Awaitable<Error> SendRequest(std::shared_ptr<Exchange> x) {
  buf::MultiBuffer head;
  buf::MergeBytes(head, RequestHead(x->request));
  Error err = co_await x->link.writer->WriteMultiBuffer(std::move(head));
  if (!err) {
    err = co_await CopyBody(*x->client, *x->link.writer, x->request.framing, x->request.length,
                            *x->timer);
  }
  if (err) co_return newError("failed to write whole request").AtWarning().Base(err);
  co_return Error();
}

// The response task: the upstream's response, parsed and written to the client.
Awaitable<Error> ReceiveResponse(std::shared_ptr<Exchange> x) {
  MessageReader upstream(x->link.reader);
  Response response;
  for (int interim = 0;; ++interim) {
    Result<std::string> head = co_await upstream.ReadHead(4 * kMaxHeadBytes);
    Result<std::optional<Parsed<Response>>> parsed = std::unexpected(Error());
    if (head) {
      parsed = ParseResponse({reinterpret_cast<const uint8_t*>(head->data()), head->size()},
                             x->request.method);
    } else {
      parsed = std::unexpected(head.error());
    }
    if (parsed && !*parsed) parsed = std::unexpected(newError("incomplete response head"));
    if (!parsed) {
      // The client learns that no answer came; the connection ends after it.
      Error write_err = co_await WriteText(*x->conn, kServiceUnavailable);
      (void)write_err;
      co_return newError("failed to read response from ", x->request.Host())
          .AtWarning()
          .Base(parsed.error());
    }
    x->timer->Update();
    response = std::move((*parsed)->message);
    if (response.status / 100 != 1 || response.status == 101 || interim >= kMaxInterimResponses) {
      break;
    }
    buf::MultiBuffer interim_head;
    buf::MergeBytes(interim_head, ResponseHead(response, false));
    Error err = co_await x->conn->WriteMultiBuffer(std::move(interim_head));
    if (err) co_return newError("failed to write response").AtWarning().Base(err);
  }
  // A switch of protocols turns the connection into something else: nothing follows on it.
  if (response.status == 101) response.framing = Framing::kToEnd;

  protocol::http::RemoveHopByHopHeaders(response.header);
  const bool close = !response.LengthKnown();
  if (!close) {
    response.header.Set("Proxy-Connection", "keep-alive");
    response.header.Set("Connection", "keep-alive");
    response.header.Set("Keep-Alive", "timeout=4");
  }
  buf::MultiBuffer head;
  buf::MergeBytes(head, ResponseHead(response, close));
  Error err = co_await x->conn->WriteMultiBuffer(std::move(head));
  if (!err)
    err = co_await CopyBody(upstream, *x->conn, response.framing, response.length, *x->timer);
  if (err) co_return newError("failed to write response").AtWarning().Base(err);
  x->reusable = !close;
  co_return Error();
}

}  // namespace

Server::Server(std::shared_ptr<const ServerConfig> config,
               std::shared_ptr<features::policy::Manager> policy_manager)
    : config_(std::move(config)), policy_manager_(std::move(policy_manager)) {}

std::vector<net::Network> Server::Network() const { return {net::Network::TCP}; }

features::policy::Session Server::Policy() const {
  return features::policy::ForLevelWithTimeout(policy_manager_.get(), config_->user_level(),
                                               config_->timeout());
}

Awaitable<Error> Server::Process(session::Context ctx, net::Network network,
                                 std::shared_ptr<Connection> conn,
                                 std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // No frame of its own: the TCP coroutine is the session's.
  if (network != net::Network::TCP) {
    return Failed(newError("unknown network: ", std::string(net::NetworkName(network))));
  }
  return ProcessTCP(std::move(ctx), std::move(conn), std::move(dispatcher));
}

Awaitable<Error> Server::ProcessTCP(session::Context ctx, std::shared_ptr<Connection> conn,
                                    std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // The requests are served in a helper of their own: this frame holds only what the tunnel
  // needs, and only until the tunnel takes the session over.
  Result<std::shared_ptr<proxy::Relay>> tunnel = co_await Serve(ctx, conn, *dispatcher);
  if (!tunnel) co_return tunnel.error();
  if (!*tunnel) co_return Error();
  co_return co_await proxy::RunRelay(ctx, std::move(*tunnel));
}

Awaitable<Result<std::shared_ptr<proxy::Relay>>> Server::Serve(
    const session::Context& ctx, const std::shared_ptr<Connection>& conn,
    features::routing::Dispatcher& dispatcher) {
  const session::ID id = session::ExportIDToError(ctx);
  const features::policy::Session policy = Policy();
  // Made once and kept across requests: bytes the client sent ahead stay for the next request.
  auto client = std::make_shared<MessageReader>(buf::NewReader(conn));
  std::optional<session::Context> request_ctx;
  while (true) {
    // The client has the Handshake time to send each request's head.
    if (Error err =
            conn->SetReadDeadline(transport::internet::Clock::now() +
                                  std::chrono::duration_cast<transport::internet::Clock::duration>(
                                      policy.timeouts.handshake))) {
      errors::WriteToLog(newError("failed to set read deadline").Base(err), id);
    }
    Result<Request> request = co_await ReadRequest(*client);
    if (!request) {
      Error err = newError("failed to read http request").Base(request.error());
      const Error cause = errors::Cause(request.error());
      if (cause != buf::EndOfStream() && cause != transport::internet::TimeoutError()) {
        err.AtWarning();
      }
      co_return std::unexpected(err);
    }

    if (config_->accounts_size() > 0) {
      std::optional<std::pair<std::string, std::string>> credentials =
          ParseBasicAuth(request->header.Get("Proxy-Authorization"));
      if (!credentials || !HasAccount(*config_, credentials->first, credentials->second)) {
        Error err = co_await WriteText(*conn, kAuthenticationRequired);
        if (err) co_return std::unexpected(err);
        co_return std::unexpected(newError("proxy authentication failed"));
      }
    }

    const std::string host = request->Host();
    if (log::Enabled(log::Severity::kInfo)) {
      errors::WriteToLog(newError("request to Method [", request->method, "] Host [", host,
                                  "] with URL [", request->URL(), "]"),
                         id);
    }
    if (Error err = conn->SetReadDeadline(transport::internet::TimePoint{})) {
      errors::WriteToLog(newError("failed to clear read deadline").Base(err), id);
    }

    const uint16_t default_port = request->scheme == "https" ? 443 : 80;
    Result<net::Destination> dest = ParseHost(host, default_port);
    if (!dest) {
      co_return std::unexpected(
          newError("malformed proxy host: ", host).AtWarning().Base(dest.error()));
    }
    RecordAccess(conn->RemoteAddr(), log::AccessEnabled() ? request->URL() : "");

    if (IsCONNECT(request->method)) {
      if (request_ctx) request_ctx->Cancel();
      Result<std::shared_ptr<proxy::Relay>> tunnel =
          co_await StartTunnel(ctx, conn, client, *dest, dispatcher);
      if (!tunnel) co_return std::unexpected(tunnel.error());
      co_return std::move(*tunnel);
    }

    const bool keep_alive = AsksKeepAlive(request->header.Get("Proxy-Connection"));
    Result<bool> reusable =
        co_await Forward(ctx, std::move(*request), conn, client, *dest, dispatcher, request_ctx);
    if (!reusable) co_return std::unexpected(reusable.error());
    if (!*reusable || !keep_alive) co_return nullptr;
  }
}

Awaitable<Result<std::shared_ptr<proxy::Relay>>> Server::StartTunnel(
    const session::Context& ctx, const std::shared_ptr<Connection>& conn,
    const std::shared_ptr<MessageReader>& client, const net::Destination& dest,
    features::routing::Dispatcher& dispatcher) const {
  Error err = co_await WriteText(*conn, kConnectEstablished);
  if (err) co_return std::unexpected(newError("failed to write back OK response").Base(err));

  const Executor ex = co_await asio::this_coro::executor;
  // Bytes the client sent behind its CONNECT (the start of a TLS handshake) are held by the
  // client's reader and go first, exactly once.
  Result<std::shared_ptr<proxy::ClientRelay>> relay =
      proxy::NewClientRelay(kRelayWords, ctx, ex, Policy(), dispatcher, dest, client->Rest(), conn);
  if (!relay) co_return std::unexpected(relay.error());
  co_return std::move(*relay);
}

Awaitable<Result<bool>> Server::Forward(const session::Context& ctx, Request request,
                                        const std::shared_ptr<Connection>& conn,
                                        const std::shared_ptr<MessageReader>& client,
                                        const net::Destination& dest,
                                        features::routing::Dispatcher& dispatcher,
                                        std::optional<session::Context>& request_ctx) const {
  if (!config_->allow_transparent() && request.url_host.empty()) {
    Error err = co_await WriteText(*conn, kBadRequest);
    if (err) co_return std::unexpected(err);
    co_return std::unexpected(newError("request without an absolute URL refused"));
  }
  protocol::http::RemoveHopByHopHeaders(request.header);
  request.header.Set("Connection", "close");

  // The upstream session of the previous request on this connection has had its response: it
  // ends now, if the upstream has not ended it already.
  if (request_ctx) request_ctx->Cancel();
  const session::Context exchange_ctx = ctx.WithCancel();
  request_ctx = exchange_ctx;
  const Executor ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>();
  x->request = std::move(request);
  x->client = client;
  x->conn = conn;
  // Nothing else ends a forwarded request whose upstream or client stops moving.
  x->timer = signal::CancelAfterInactivity(
      ex, [exchange_ctx] { exchange_ctx.Cancel(); }, ToTimer(Policy().timeouts.connection_idle));
  Result<transport::Link> dispatched = dispatcher.Dispatch(exchange_ctx, dest);
  if (!dispatched) co_return std::unexpected(dispatched.error());
  x->link = std::move(*dispatched);

  task::Task run = task::Run(
      task::WithContext(exchange_ctx),
      task::Parallel({[x] { return SendRequest(x); }, [x] { return ReceiveResponse(x); }}));
  Error err = co_await run();
  if (err) {
    transport::pipe::CloseError(x->link.reader);
    transport::pipe::CloseError(x->link.writer);
    co_return std::unexpected(newError("connection ends").Base(err));
  }
  common::Close(x->link.writer);
  co_return x->reusable;
}

std::shared_ptr<Server> NewServer(const session::Context& ctx, const ServerConfig& config) {
  std::shared_ptr<features::policy::Manager> policy_manager;
  if (auto instance = core::FromContext(ctx)) {
    policy_manager = instance->GetFeature<features::policy::Manager>();
  }
  return std::make_shared<Server>(std::make_shared<const ServerConfig>(config),
                                  std::move(policy_manager));
}

}  // namespace norrix::proxy::http
