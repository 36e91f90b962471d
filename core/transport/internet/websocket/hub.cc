/*
 * Accepts WebSocket connections: accept loops take in TCP connections, add TLS if configured, and
 * start a separate coroutine for each. That coroutine reads the request head, compares its path
 * with the configured one, lets Beast answer the upgrade, and gives the handler a finished
 * WsConnection. One deadline covers these steps and is lifted just before the handover. Requests
 * that fail earlier are answered with an HTTP error or simply closed, and the handler never sees
 * them.
 */
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

#include "core/common/common.h"
#include "core/common/protocol/http/headers.h"
#include "core/common/session/session.h"
#include "core/transport/internet/accept_loop.h"
#include "core/transport/internet/system_listener.h"
#include "core/transport/internet/tls/config.h"
#include "core/transport/internet/tls/conn.h"
#include "core/transport/internet/websocket/internal.h"

namespace norrix::transport::internet::websocket {

namespace ws = beast::websocket;
namespace http = beast::http;

namespace {

std::string_view StatusText(int status) {
  switch (status) {
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

// Answers a request that is not upgraded, then ends the connection.
Awaitable<void> Refuse(const ConnectionPtr& raw, int status) {
  std::string res = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  Error err =
      co_await buf::WriteAllBytes(*raw, {reinterpret_cast<const uint8_t*>(res.data()), res.size()});
  // Closing with unread bytes would reset the connection and could destroy the answer before the
  // client reads it: end the sending side, take what the client still sends (a little, within the
  // handshake's time limit), then close.
  if (!err && !raw->CloseWrite()) {
    std::array<uint8_t, 2048> sink;
    // The drain ends at a read error, which includes the deadline set by ServeUpgrade, or once
    // 65536 bytes are taken, which is 32 full reads of 2048.
    for (size_t drained = 0; drained < 65536;) {
      buf::IoResult r = co_await raw->Read(sink);
      if (r.err) break;
      drained += r.n;
    }
  }
  raw->Close();
}

// Reads the request head (bounded in size and, by the handshake deadline, in time).
Awaitable<std::pair<ParsedHead, std::vector<uint8_t>>> ReadHead(const ConnectionPtr& raw) {
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 2048> chunk;
  for (;;) {
    buf::IoResult r = co_await raw->Read(chunk);
    // Bytes are kept before the error is looked at, so a head that arrives together with the end
    // of the stream still counts.
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(r.n));
    // Each round parses again from the first byte. The loop stays bounded because the parser
    // reports an error once 8192 bytes hold no complete head, which is after four full chunks.
    ParsedHead parsed = ParseRequestHead(bytes);
    if (parsed.head || parsed.error) co_return std::pair{std::move(parsed), std::move(bytes)};
    if (r.err) {
      // The status stays 0 here, which tells ServeUpgrade to close without an answer.
      parsed.error = newError("connection ended before the request head").Base(r.err);
      co_return std::pair{std::move(parsed), std::move(bytes)};
    }
  }
}

// Prefers the first X-Forwarded-For entry to the peer address, but only if it is an IP address.
// Just the address is replaced: the port remains that of the TCP peer, and without a usable entry
// the peer address is returned unchanged.
net::Destination ClientAddress(const ConnectionPtr& raw, const RequestHead& head) {
  net::Destination remote = raw->RemoteAddr();
  protocol::http::Header xff;
  for (const auto& [k, v] : head.fields) {
    if (protocol::http::CanonicalHeaderKey(k) == "X-Forwarded-For") xff.Add(k, v);
  }
  std::vector<net::Address> list = protocol::http::ParseXForwardedFor(xff);
  if (!list.empty() && list.front() && net::IsIP(list.front().Family())) {
    remote.address = list.front();
  }
  return remote;
}

Awaitable<void> ServeUpgrade(ConnectionPtr raw, std::string path, ConnHandler handler,
                             session::ID sid) {
  // Set before the first read, because ReadHead, Refuse and the accept all rely on this limit to
  // end when the client stalls.
  raw->SetDeadline(Clock::now() + kHandshakeTimeout);
  auto [parsed, bytes] = co_await ReadHead(raw);
  if (parsed.error) {
    errors::WriteToLog(newError("invalid request").Base(parsed.error), sid);
    if (parsed.status != 0) {
      co_await Refuse(raw, parsed.status);
    } else {
      raw->Close();
    }
    co_return;
  }
  RequestHead& head = *parsed.head;
  // The request path is already decoded and has no query, so "/ray?x=1" and "/%72ay" both match a
  // configured "/ray". The comparison is otherwise exact, including letter case.
  if (head.path != path) {
    co_await Refuse(raw, 404);
    co_return;
  }
  http::request<http::empty_body> req;
  req.method_string(head.method);
  req.target(head.target);
  req.version(static_cast<unsigned>(head.version));
  // insert, unlike set, keeps repeated fields, so Beast sees the headers as the client sent them.
  for (const auto& [k, v] : head.fields) req.insert(k, v);

  // What the client sent behind its request belongs to the WebSocket stream (the library's
  // accept reads nothing: it is handed the request).
  buf::MultiBuffer received;
  // `consumed` is an offset into `bytes`: if 300 bytes were read and the head took 280, the last
  // 20 are the first WebSocket bytes. Dropping them would put the frame parser out of step.
  buf::MergeBytes(received, std::span<const uint8_t>(bytes).subspan(head.consumed));
  auto stream = std::make_unique<Stream>(ConnStream(raw, raw->GetExecutor()));
  SetStreamOptions(*stream);
  stream->set_option(
      ws::stream_base::decorator([](ws::response_type& res) { res.erase(http::field::server); }));
  // Beast itself writes the response, also when it declines the upgrade, so the failure branch
  // below must not call Refuse.
  auto [ec] = co_await stream->async_accept(req, kUseTuple);
  if (ec) {
    Error cause = stream->next_layer().TakeWriteError();
    if (!cause) cause = Error::Foreign(ec.message());
    errors::WriteToLog(newError("failed to convert to WebSocket connection").Base(cause), sid);
    raw->Close();
    co_return;
  }
  raw->SetDeadline(TimePoint{});
  // Worked out in a statement of its own, since the next one moves `raw` away.
  net::Destination remote = ClientAddress(raw, head);
  handler(std::make_shared<WsConnection>(std::move(raw), WsConnection::Role::kServer,
                                         std::move(remote), std::move(received)));
}

}  // namespace

Result<ListenerPtr> ListenWS(session::Context ctx, net::Address address, net::Port port,
                             StreamSettings settings, ConnHandler handler) {
  const Config* config = &TransportSettingsOf<Config>(settings);
  auto security = tls::SecurityOf(settings, newError);
  if (!security) return std::unexpected(security.error());
  const tls::Config* tls_config = *security;
  auto acceptors = ListenSystemOnEveryLoop(ctx, address, port, SocketSettingsOf(settings));
  if (!acceptors) {
    return std::unexpected(newError("failed to listen TCP on", address.String(), ":", port.String())
                               .Base(acceptors.error()));
  }
  AcceptLoop<asio::ip::tcp>::Wrap wrap;
  // Without TLS `wrap` stays empty. With it, the TLS configuration is built once here and used for
  // every accepted connection.
  if (tls_config != nullptr) {
    wrap = [server_tls = tls::GetTLSConfig(*tls_config)](ConnectionPtr c) -> ConnectionPtr {
      return tls::Server(std::move(c), server_tls);
    };
  }
  // Each connection's handshake runs in a task of its own, on the connection's executor.
  ConnHandler serve = [path = GetNormalizedPath(*config), handler = std::move(handler),
                       sid = session::IDFromContext(ctx)](ConnectionPtr c) {
    // Fetched before the call, because `c` is moved into the lambda and the order in which
    // arguments are evaluated is unspecified.
    Executor ex = c->GetExecutor();
    asio::co_spawn(
        ex, [c = std::move(c), path, handler, sid] { return ServeUpgrade(c, path, handler, sid); },
        asio::detached);
  };
  return StartAcceptLoop(std::move(*acceptors), std::move(wrap), std::move(serve), newError);
}

void Register() {
  common::Must(
      RegisterProtocolConfigCreatorByName("websocket", [] { return std::make_unique<Config>(); }));
  common::Must(RegisterTransportDialer("websocket", Dial));
  common::Must(RegisterTransportListener("websocket", ListenWS));
}

}  // namespace norrix::transport::internet::websocket
