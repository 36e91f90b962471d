/*
 * Wraps a stream connection so that each direction starts with an HTTP header and then carries the
 * data unchanged. The authenticator builds its headers when it wraps a connection and hands them
 * to an HttpConn, which holds them until they are needed. The first write sends the prepared
 * header; the first read strips the peer's header and keeps the bytes that came behind it for
 * later reads. One armed flag, shared by the write path and Close, decides whether the normal
 * header or the error response may still go out.
 */
#include "core/transport/internet/headers/http/http.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/common/dice/dice.h"
#include "core/common/registry.h"

namespace norrix::transport::internet::headers::http {

namespace {

// How long a server's error response may take to leave before the connection is closed anyway.
constexpr auto kErrorResponseDeadline = std::chrono::seconds(5);

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kEndOfHeader = "\r\n\r\n";

// Gives one entry at random. An empty list gives an empty string, so the callers need no check of
// their own.
std::string Pick(const google::protobuf::RepeatedPtrField<std::string>& list) {
  if (list.empty()) return "";
  if (list.size() == 1) return list[0];
  return list[dice::Roll(list.size())];
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, by adding 32: 'D' (68) becomes 'd' (100). The locale plays no part.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An HTTP date (RFC 7231 IMF-fixdate) of the time, in UTC.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names, because the header format does not follow the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // The text takes 29 characters for a four-digit year, so it fits together with its terminator.
  char out[40];
  std::snprintf(out, sizeof(out), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

void AppendHeaders(std::string& out,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += kCRLF;
  }
}

// The finished header in one pooled buffer. A header that would not fit is refused as a whole:
// cutting it would lose its empty line, and the peer would then take our data for header text.
HeaderWriter Finish(const std::string& text) {
  // A header of exactly kMaxHeaderSize bytes still passes. The error travels inside the writer and
  // comes out at the first Write, because Client and Server return a plain connection and cannot
  // report it.
  if (text.size() > static_cast<size_t>(kMaxHeaderSize)) {
    return HeaderWriter(
        newError("HTTP header too long: ", text.size(), " bytes, at most ", kMaxHeaderSize)
            .AtWarning());
  }
  buf::Buffer b = buf::New();
  b.WriteString(text);
  return HeaderWriter(std::move(b));
}

std::string ResponseText(const std::string& version, const std::string& code,
                         const std::string& reason,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         bool add_date) {
  std::string out = "HTTP/" + version + " " + code + " " + reason;
  out += kCRLF;
  AppendHeaders(out, headers);
  if (add_date) {
    out += "Date: ";
    out += HttpDate(std::chrono::system_clock::now());
    out += kCRLF;
  }
  // This ends the header with the empty line that ReadHeader searches for. Without it the peer
  // would go on discarding our data as header text.
  out += kCRLF;
  return out;
}

}  // namespace

std::string GetVersionValue(const Version* v) { return v == nullptr ? "1.1" : v->value(); }
std::string GetFullVersion(const Version* v) { return "HTTP/" + GetVersionValue(v); }

std::string GetMethodValue(const RequestConfig& c) {
  return c.has_method() ? c.method().value() : "GET";
}

std::string PickUri(const RequestConfig& c) { return Pick(c.uri()); }

std::vector<std::pair<std::string, std::string>> PickHeaders(
    const google::protobuf::RepeatedPtrField<Header>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  // Each header picks its value independently of the others. One without values still goes out, as
  // its name and an empty value.
  for (const Header& h : headers) out.emplace_back(h.name(), Pick(h.value()));
  return out;
}

std::pair<std::string, std::string> GetStatusValue(const ResponseConfig& c) {
  // The defaults apply only when the whole status message is absent. A present one with empty
  // fields gives an empty code and reason.
  if (!c.has_status()) return {"200", "OK"};
  return {c.status().code(), c.status().reason()};
}

bool HasHeader(const ResponseConfig& c, std::string_view name) {
  for (const Header& h : c.header()) {
    if (EqualFold(h.name(), name)) return true;
  }
  return false;
}

HeaderWriter BuildRequest(const RequestConfig& c) {
  // With no URI configured the pick is empty and two spaces remain: "GET  HTTP/1.1".
  std::string out = GetMethodValue(c) + " " + PickUri(c) + " " +
                    GetFullVersion(c.has_version() ? &c.version() : nullptr);
  out += kCRLF;
  AppendHeaders(out, PickHeaders(c.header()));
  out += kCRLF;
  return Finish(out);
}

HeaderWriter BuildResponse(const ResponseConfig& c) {
  auto [code, reason] = GetStatusValue(c);
  return Finish(ResponseText(GetVersionValue(c.has_version() ? &c.version() : nullptr), code,
                             reason, PickHeaders(c.header()), !HasHeader(c, "Date")));
}

HeaderWriter BuildErrorResponse() {
  return Finish(ResponseText(
      "1.1", "500", "Internal Server Error",
      {{"Connection", "close"}, {"Cache-Control", "private"}, {"Content-Length", "0"}}, true));
}

Awaitable<Error> HeaderWriter::Write(buf::ByteWriter& w) {
  // The error stays in the writer, so every call on such a writer returns it.
  if (err_) co_return err_;
  if (header_.IsNull()) co_return Error();
  // Moving the buffer into a local frees it when this coroutine ends, whether or not the write
  // succeeds.
  buf::Buffer b = std::move(header_);
  co_return co_await buf::WriteAllBytes(w, b.Bytes());
}

Awaitable<Result<buf::Buffer>> ReadHeader(buf::ByteReader& stream) {
  buf::Buffer b = buf::New();
  int32_t discarded = 0;
  bool found = false;
  // The limit is checked between reads, not inside one. For input without an empty line, the count
  // is all bytes read less the four kept: 8196 bytes give 8192 and end the loop, 8195 give 8191
  // and cause another read.
  while (discarded < kMaxDiscard) {
    buf::IoResult r = co_await b.ReadFrom(stream);
    const std::string_view seen(reinterpret_cast<const char*>(b.Bytes().data()),
                                static_cast<size_t>(b.Len()));
    // The search comes before the error check, so a header completed by a read that also reports
    // an error is still accepted.
    if (size_t at = seen.find(kEndOfHeader); at != std::string_view::npos) {
      b.Advance(static_cast<int32_t>(at + kEndOfHeader.size()));
      found = true;
      break;
    }
    if (r.err) co_return std::unexpected(r.err);
    if (b.Len() >= 4) {
      // Keep the last four bytes so that an empty line split across reads is still found.
      discarded += b.Len() - 4;
      // The tail is copied out first because Clear and Write reuse the same storage. After
      // "OK\r\n\r" the kept bytes are "K\r\n\r", and a following "\n" completes the match.
      uint8_t tail[4];
      std::copy_n(b.Bytes().end() - 4, 4, tail);
      b.Clear();
      b.Write(tail);
    }
  }
  if (!found) co_return std::unexpected(newError("Header too long."));
  // HttpConn tests for a null buffer, not an empty one, to decide whether bytes are left over.
  if (b.IsEmpty()) co_return buf::Buffer();
  co_return b;
}

HttpConn::HttpConn(std::shared_ptr<Connection> inner, bool read_header, HeaderWriter writer,
                   HeaderWriter error_writer)
    : ForwardingConnection(std::move(inner)),
      read_header_(read_header),
      writer_(std::move(writer)),
      error_writer_(std::move(error_writer)) {}

Awaitable<Error> HttpConn::ConsumeHeader() {
  if (!read_header_) co_return Error();
  auto r = co_await ReadHeader(*inner_);
  if (!r) co_return r.error();
  // The rest is stored before the flag is cleared, so from here on reads skip the stripping and
  // first serve these bytes.
  read_buffer_ = std::move(*r);
  read_header_ = false;
  co_return Error();
}

Awaitable<Error> HttpConn::WriteHeader() {
  // Armed until the first write; a failed header is not tried again.
  if (!write_armed_.exchange(false)) co_return Error();
  co_return co_await writer_.Write(*inner_);
}

Awaitable<buf::IoResult> HttpConn::Read(std::span<uint8_t> dst) {
  if (Error err = co_await ConsumeHeader()) co_return buf::IoResult{0, err};
  if (!read_buffer_.IsNull()) {
    // A read served from the buffer may be shorter than dst; it is not topped up from the inner
    // connection. Once the buffer is empty it is released, and later reads go straight through.
    buf::IoResult r = read_buffer_.Read(dst);
    if (read_buffer_.IsEmpty()) read_buffer_.Release();
    co_return buf::IoResult{r.n, {}};
  }
  co_return co_await inner_->Read(dst);
}

Awaitable<Result<buf::MultiBuffer>> HttpConn::ReadMultiBuffer() {
  if (Error err = co_await ConsumeHeader()) co_return std::unexpected(err);
  // Hands over the whole rest at once, without a copy into a caller's span.
  if (!read_buffer_.IsNull()) co_return buf::MultiBuffer(std::move(read_buffer_));
  co_return co_await inner_->ReadMultiBuffer();
}

Awaitable<buf::IoResult> HttpConn::Write(std::span<const uint8_t> src) {
  if (Error err = co_await WriteHeader()) co_return buf::IoResult{0, err};
  // The header went out as a write of its own, so the returned count covers only the caller's
  // bytes.
  co_return co_await inner_->Write(src);
}

Awaitable<Error> HttpConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (Error err = co_await WriteHeader()) co_return err;
  co_return co_await inner_->WriteMultiBuffer(std::move(mb));
}

Error HttpConn::Close() {
  // A repeated Close returns no error and touches nothing, so the response task is started at most
  // once.
  if (closed_.exchange(true)) return Error();
  // The exchange comes first so that the flag is disarmed even without an error response. A
  // client, whose error writer is empty, then falls through to the plain close.
  if (write_armed_.exchange(false) && !error_writer_.Empty()) {
    // Close is synchronous but the error response needs a write: a task of its own writes it and
    // then closes the inner connection. The deadline keeps a peer that never reads (or a TLS
    // handshake that never ends) from holding the connection open.
    auto inner = inner_;
    // The task holds the connection and the writer by shared pointer, so it does not need this
    // HttpConn to outlive it.
    auto writer = std::make_shared<HeaderWriter>(std::move(error_writer_));
    inner->SetWriteDeadline(Clock::now() + kErrorResponseDeadline);
    asio::co_spawn(
        inner->GetExecutor(),
        [inner, writer]() -> Awaitable<void> {
          // The write's result is ignored, since the inner connection has to be closed either way.
          co_await writer->Write(*inner);
          inner->Close();
        },
        asio::detached);
    return Error();
  }
  return inner_->Close();
}

std::shared_ptr<Connection> HttpAuthenticator::Client(std::shared_ptr<Connection> conn) {
  if (!config_.has_request() && !config_.has_response()) return conn;
  // The empty error writer makes a client that closes before writing send nothing.
  return std::make_shared<HttpConn>(std::move(conn), true, GetClientWriter(), HeaderWriter());
}

std::shared_ptr<Connection> HttpAuthenticator::Server(std::shared_ptr<Connection> conn) {
  if (!config_.has_request() && !config_.has_response()) return conn;
  // Both headers are built now, so their generated Date lines show when the connection was
  // wrapped, not when they are sent.
  return std::make_shared<HttpConn>(std::move(conn), true, GetServerWriter(), BuildErrorResponse());
}

void Register() {
  // Has to run before CreateConnectionAuthenticator is given a Config, which finds this creator
  // through the registry.
  common::Must(common::RegisterConfig<Config>(
      [](const session::Context&, const Config& c) -> Result<std::shared_ptr<common::Object>> {
        return std::make_shared<HttpAuthenticator>(c);
      }));
}

}  // namespace norrix::transport::internet::headers::http
