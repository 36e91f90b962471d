/*
 * Downloads one http or https resource into memory while the caller waits. FetchHTTP parses the
 * URL and runs the coroutine Get on an event loop of its own. Get loops over GetOnce, which
 * resolves the host, connects, does the TLS handshake for https and hands the stream to Exchange
 * for the request and response. A redirect comes back as a Response with a location, which
 * ResolveLocation and ParseURL turn into the URL of the next round. The same deadline and body
 * limit are passed down to each round, and failures travel back up as Result values.
 */
#include "ext/tools/control/fetch.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <variant>

#include "core/common/common.h"
#include "ext/sysio/file.h"
#include "ext/tools/conf/common.h"

namespace norrix::tools::control {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Makes an awaited operation yield its error code as the first tuple element instead of throwing,
// so each step can turn it into a Result on the spot.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error Foreign(const boost::system::error_code& ec) { return Error::Foreign(ec.message()); }

// A response: the body of a 200, or where a redirect points.
struct Response {
  std::string body;
  // Set for a redirect that carries a Location header. Get takes an empty one to mean that body is
  // the final answer.
  std::optional<std::string> location;
};

// Counts redirects followed, not requests: with 10, up to 11 requests are sent.
constexpr int kMaxRedirects = 10;

// Other 3xx codes, such as 304, are left out and end in the unexpected status error.
bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Request and response over one stream type (plain or TLS).
template <typename Stream>
Awaitable<Result<Response>> Exchange(Stream& stream, const URL& u, std::string_view url,
                                     size_t limit) {
  // Names the URL the caller asked for, even when the failing hop is a later one.
  auto dial_error = [&](const boost::system::error_code& ec) {
    return std::unexpected(newError("failed to dial to ", std::string(url)).Base(Foreign(ec)));
  };
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  // The Host header leaves the port out only when it is the default of its own scheme: http on 80
  // sends "h", https on 80 sends "h:80".
  bool default_port =
      (u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443");
  // ParseURL strips the brackets of an IPv6 literal, so they are put back here: host "::1" with
  // port 8080 is sent as "[::1]:8080".
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  req.set(http::field::host, default_port ? host : host + ":" + u.port);
  req.set(http::field::connection, "close");
  req.set(http::field::user_agent, "norrixctl");
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return dial_error(wec);

  beast::flat_buffer buffer;
  // The same parser and buffer serve both reads. The header is read first so that the status
  // decides whether the body is wanted, and the buffer may by then already hold the first bytes of
  // the body.
  http::response_parser<http::string_body> parser;
  // Must come before the header is read, because a declared Content-Length is compared with the
  // limit at that point.
  parser.body_limit(limit);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  // A declared length over the limit shows up with the header; it is the body that is refused.
  if (hec == http::error::body_limit) {
    co_return std::unexpected(newError("failed to read HTTP response").Base(Foreign(hec)));
  }
  if (hec) co_return dial_error(hec);
  unsigned status = parser.get().result_int();
  // The body of a redirect is not read. A redirect status without a Location falls through to the
  // status error, so a bare 302 gives "unexpected HTTP status code: 302".
  if (IsRedirect(status)) {
    auto location = parser.get().find(http::field::location);
    if (location != parser.get().end()) co_return Response{"", std::string(location->value())};
  }
  if (status != 200) {
    co_return std::unexpected(newError("unexpected HTTP status code: ", status));
  }
  // Goes on from where the header read stopped. A body without a declared length, such as a
  // chunked one, meets the limit here as its bytes arrive.
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (bec) co_return std::unexpected(newError("failed to read HTTP response").Base(Foreign(bec)));
  co_return Response{std::move(parser.get().body()), std::nullopt};
}

// One exchange with the server of `u`, before `deadline`.
Awaitable<Result<Response>> GetOnce(const URL& u, const std::string& url,
                                    std::chrono::steady_clock::time_point deadline, size_t limit) {
  auto dial_error = [&](Error cause) {
    return std::unexpected(newError("failed to dial to ", url).Base(std::move(cause)));
  };
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // The resolver has no deadline of its own: a timer cancels it.
  asio::steady_timer resolve_timer(executor, deadline);
  // Cancelling the timer also calls this handler, but with an error set, so the lookup is
  // cancelled only when the deadline really passes.
  resolve_timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) resolver.cancel();
  });
  auto [rec, endpoints] = co_await resolver.async_resolve(u.host, u.port, kTuple);
  // Without this the wait would stay pending during the connect and the exchange, for a lookup
  // that is already over.
  resolve_timer.cancel();
  if (rec) co_return dial_error(Foreign(rec));

  beast::tcp_stream tcp_stream(executor);
  // An absolute expiry that is not renewed, so the connect, the handshake, the write and the reads
  // all share it. It moves along with the stream into the TLS layer.
  tcp_stream.expires_at(deadline);
  auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, kTuple);
  if (cec) co_return dial_error(Foreign(cec));
  if (u.scheme == "http") co_return co_await Exchange(tcp_stream, u, url, limit);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  // A TLS client context does not check the peer's certificate unless told to.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp_stream), ctx);
  // Ties the certificate to the host of this hop, so after a redirect the new host's name is the
  // one checked.
  tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
  // Has to precede the handshake: the name goes out in the first message, and a server with
  // several hosts picks its certificate by it.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str())) {
    co_return dial_error(errors::New("cannot set the TLS server name"));
  }
  auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tec) co_return dial_error(Foreign(tec));
  co_return co_await Exchange(tls, u, url, limit);
}

// The URL a redirect's Location names, relative to the URL it came from.
std::string ResolveLocation(const URL& base, std::string_view location) {
  std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  std::string origin = base.scheme + "://" + host + ":" + base.port;
  size_t scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos &&
      location.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos) {
    return std::string(location);
  }
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  // The query is cut first so that a slash inside it is not taken for the last one of the path.
  // From "/a/b?c=/d" the location "e" then gives "/a/e".
  std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

// Follows up to kMaxRedirects redirects; the deadline covers them all.
Awaitable<Result<std::string>> Get(URL u, std::string url, std::chrono::milliseconds timeout,
                                   size_t limit) {
  // Fixed once, before the loop: with 30 seconds, a first hop that takes 20 leaves 10 for the
  // rest.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  URL current = u;
  for (int redirects = 0;; ++redirects) {
    auto r = co_await GetOnce(current, url, deadline, limit);
    if (!r) co_return std::unexpected(r.error());
    if (!r->location) co_return std::move(r->body);
    // Tested after the response, so the tenth redirect is still followed and only a further one,
    // in the eleventh response, is refused.
    if (redirects == kMaxRedirects) {
      co_return std::unexpected(
          newError("failed to dial to ", url)
              .Base(errors::New("stopped after ", kMaxRedirects, " redirects")));
    }
    auto next = ParseURL(ResolveLocation(current, *r->location));
    if (!next) co_return std::unexpected(newError("failed to dial to ", url).Base(next.error()));
    current = std::move(*next);
  }
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(
        newError("invalid URL: ", std::string(text))
            .Base(Error::Foreign("parse " + std::string(text) + ": " + std::string(why))));
  };
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid("missing protocol scheme");
  URL u;
  u.scheme = conf::ToLower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") {
    return std::unexpected(newError("invalid scheme: ", std::string(text.substr(0, sep))));
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  // A fragment is for the client alone and is not sent to the server.
  target = target.substr(0, target.find('#'));
  if (authority.find('@') != std::string_view::npos)
    return invalid("user information not supported");
  std::string_view port;
  // Bracketed hosts are split first, since the colons inside an IPv6 literal would otherwise be
  // taken for the one before the port.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("invalid port after host");
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return invalid("missing host");
  for (char c : port) {
    if (c < '0' || c > '9') return invalid("invalid port");
  }
  // At most five digits reach stoul, so it cannot overflow, and the digit check above keeps it
  // from throwing. 65535 passes, 65536 does not.
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
    return invalid("invalid port");
  }
  u.port = !port.empty() ? std::string(port) : u.scheme == "http" ? "80" : "443";
  u.target = target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);
  // The target goes into the request line as it is, where a space or a line break would end it
  // early. The cast matters where char is signed: bytes from 0x80 up would be negative and count
  // as control characters.
  for (char c : u.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return invalid("invalid character in URL");
  }
  return u;
}

Result<std::string> FetchHTTP(std::string_view url, std::chrono::milliseconds timeout,
                              size_t limit) {
  auto u = ParseURL(url);
  if (!u) return std::unexpected(u.error());
  asio::io_context io(1);
  std::optional<Result<std::string>> result;
  asio::co_spawn(io, Get(*u, std::string(url), timeout, limit),
                 [&](std::exception_ptr e, Result<std::string> r) {
                   // An exception that leaves the coroutine arrives here as a pointer and becomes
                   // an error, so it is not thrown out of run().
                   if (e) {
                     result = std::unexpected(newError("failed to dial to ", std::string(url)));
                   } else {
                     result = std::move(r);
                   }
                 });
  // Does all the work on this thread and returns once none is left. The handler has then set
  // result, and the locals it refers to are still alive.
  io.run();
  return std::move(*result);
}

Error FetchCommand::Execute(const std::vector<std::string>& args) {
  if (args.empty()) return newError("empty url");
  // The body is held in full before anything is written, so a fetch that fails midway prints
  // nothing to standard output. Arguments after the first are ignored.
  auto body = FetchHTTP(args[0], kFetchTimeout, kMaxFetchSize);
  if (!body) return body.error();
  return sysio::WriteAll(STDOUT_FILENO, *body);
}

void RegisterFetch() { common::Must(RegisterCommand(std::make_unique<FetchCommand>())); }

}  // namespace norrix::tools::control
