#pragma once
// The HTTP header disguise: a stream connection made to look like one HTTP/1.1 exchange. The
// client sends a request header before its first data, the server a response header before its
// first data; each side strips whatever the peer sends up to the first empty line, without looking
// at it. A server that closes before it has written anything answers with a canned error
// response.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/asio.h"
#include "core/common/buf/buffer.h"
#include "core/common/buf/io.h"
#include "core/common/errors/errors.h"
#include "core/common/session/context.h"
#include "core/transport/internet/connection.h"
#include "core/transport/internet/header.h"
#include "core/transport/internet/headers/http/config.pb.h"

namespace norrix::transport::internet::headers::http {

inline constexpr errors::Component newError{"core/transport/internet/headers/http"};

using Config = ::norrix::core::transport::internet::headers::http::Config;
using RequestConfig = ::norrix::core::transport::internet::headers::http::RequestConfig;
using ResponseConfig = ::norrix::core::transport::internet::headers::http::ResponseConfig;
using Header = ::norrix::core::transport::internet::headers::http::Header;
using Version = ::norrix::core::transport::internet::headers::http::Version;

// The largest header either side sends (one pooled buffer).
inline constexpr int32_t kMaxHeaderSize = buf::kSize;
// How many bytes of a peer's header are read at most before giving up.
inline constexpr int32_t kMaxDiscard = 8192;

// The settings helpers: defaults for absent sub-messages and the random picks.
std::string GetVersionValue(const Version* v);  // absent: "1.1"
std::string GetFullVersion(const Version* v);   // "HTTP/" + GetVersionValue
std::string GetMethodValue(const RequestConfig& c);
std::string PickUri(const RequestConfig& c);
// Each header's name with one of its values picked, in order.
std::vector<std::pair<std::string, std::string>> PickHeaders(
    const google::protobuf::RepeatedPtrField<Header>& headers);
std::pair<std::string, std::string> GetStatusValue(const ResponseConfig& c);  // code, reason
// True when a header of that name is configured (letter case ignored).
bool HasHeader(const ResponseConfig& c, std::string_view name);

// Writes one prepared header once. A header that did not fit kMaxHeaderSize carries an error
// instead of bytes, so nothing of it is ever sent.
class HeaderWriter {
 public:
  HeaderWriter() = default;  // writes nothing
  explicit HeaderWriter(buf::Buffer header) : header_(std::move(header)) {}
  explicit HeaderWriter(Error err) : err_(std::move(err)) {}
  // Writes the whole header as one write and releases it; a writer with nothing writes nothing.
  Awaitable<Error> Write(buf::ByteWriter& w);
  bool Empty() const { return header_.IsNull() && !err_; }
  std::string String() const { return header_.String(); }
  const Error& Err() const { return err_; }

 private:
  buf::Buffer header_;
  Error err_;
};

// Reads the peer's header up to and including the first CR LF CR LF and gives what arrived behind
// it (a null buffer when nothing did). More than 8192 discarded bytes without the empty line fail
// with "Header too long.".
Awaitable<Result<buf::Buffer>> ReadHeader(buf::ByteReader& stream);

// Builds the headers at the time of the call: a request header, a response header with a Date
// line unless one is configured, and the canned "500 Internal Server Error" response.
HeaderWriter BuildRequest(const RequestConfig& c);
HeaderWriter BuildResponse(const ResponseConfig& c);
HeaderWriter BuildErrorResponse();

// The connection wrapped by the disguise.
class HttpConn final : public ForwardingConnection {
 public:
  // `read_header`: strip the peer's header before the first data; `writer` goes before our first
  // data; `error_writer` is written when the connection is closed before anything was written.
  HttpConn(std::shared_ptr<Connection> inner, bool read_header, HeaderWriter writer,
           HeaderWriter error_writer);

  Awaitable<buf::IoResult> Read(std::span<uint8_t> dst) override;
  Awaitable<buf::IoResult> Write(std::span<const uint8_t> src) override;
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  Awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // Closes the inner connection. When nothing was ever written and there is an error response,
  // that response is written first (within a short write deadline) and the inner connection is
  // closed after it, in a task of its own.
  Error Close() override;

 private:
  // Strips the peer's header when that is still to be done; an error leaves it to be done.
  Awaitable<Error> ConsumeHeader();
  // Writes our header when it is still to be written.
  Awaitable<Error> WriteHeader();

  bool read_header_;
  buf::Buffer read_buffer_;
  std::atomic<bool> write_armed_{true};
  HeaderWriter writer_;
  HeaderWriter error_writer_;
  std::atomic<bool> closed_{false};
};

// The disguise as a connection authenticator, built from its settings.
class HttpAuthenticator final : public ConnectionAuthenticator {
 public:
  explicit HttpAuthenticator(Config config) : config_(std::move(config)) {}
  // Neither request nor response configured: the connection unchanged. Otherwise it writes a
  // request header and strips the server's response header (a missing template takes the
  // defaults).
  std::shared_ptr<Connection> Client(std::shared_ptr<Connection> conn) override;
  // Neither configured: unchanged. Otherwise it strips the client's request header, writes a
  // response header, and answers a close before any write with the canned error response.
  std::shared_ptr<Connection> Server(std::shared_ptr<Connection> conn) override;

  HeaderWriter GetClientWriter() const { return BuildRequest(config_.request()); }
  HeaderWriter GetServerWriter() const { return BuildResponse(config_.response()); }

 private:
  Config config_;
};

// Registers the creator of HttpAuthenticator for Config.
void Register();

}  // namespace norrix::transport::internet::headers::http
