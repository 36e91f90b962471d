#include <openssl/rand.h>

#include <algorithm>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <limits>

#include "core/common/dice/dice.h"
#include "core/transport/internet/websocket/internal.h"

namespace norrix::transport::internet {

void teardown(boost::beast::role_type, ConnStream&, boost::system::error_code& ec) { ec = {}; }

}  // namespace norrix::transport::internet

namespace norrix::transport::internet::websocket {

namespace ws = beast::websocket;

namespace {

constexpr uint8_t kOpContinuation = 0;
constexpr uint8_t kOpText = 1;
constexpr uint8_t kOpBinary = 2;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;

// The most bytes a frame header takes: 2, an 8-byte length, a 4-byte masking key.
constexpr size_t kMaxHeader = 14;
// The most payload a control frame carries.
constexpr int32_t kMaxControl = 125;

Error ProtocolError(std::string_view what) {
  return newError("WebSocket protocol error: ", std::string(what));
}

// Copies the first dst.size() bytes of the list without consuming them; false when fewer are
// there.
bool Peek(const buf::MultiBuffer& mb, std::span<uint8_t> dst) {
  size_t got = 0;
  for (const buf::Buffer& b : mb) {
    if (got == dst.size()) break;
    std::span<const uint8_t> s = b.Bytes();
    const size_t n = std::min(s.size(), dst.size() - got);
    std::memcpy(dst.data() + got, s.data(), n);
    got += n;
  }
  return got == dst.size();
}

// Cuts a buffer in two and gives its first n bytes (0 < n < b.Len()); b keeps the rest. The
// smaller side is copied into a new buffer.
buf::Buffer CutFront(buf::Buffer& b, int32_t n) {
  buf::Buffer other = buf::New();
  if (n <= b.Len() / 2) {
    other.Write(b.BytesTo(n));
    b.Advance(n);
    return other;
  }
  other.Write(b.BytesFrom(n));
  b.Resize(0, n);
  return std::exchange(b, std::move(other));
}

// Moves whole buffers from the front of `from` to the back of `to` until `n` bytes moved; the
// buffer where they end is cut. Moved slots stay behind as empty buffers for the caller to drop.
// `each` sees every moved buffer first. Gives the count of bytes moved (less than n only when
// `from` ran out).
template <typename Each>
uint64_t MoveFront(buf::MultiBuffer& from, buf::MultiBuffer& to, uint64_t n, Each each) {
  uint64_t moved = 0;
  for (buf::Buffer& b : from) {
    if (moved == n) break;
    const auto len = static_cast<uint64_t>(b.Len());
    if (len == 0) continue;
    buf::Buffer part =
        len <= n - moved ? std::move(b) : CutFront(b, static_cast<int32_t>(n - moved));
    moved += static_cast<uint64_t>(part.Len());
    each(part);
    to.push_back(std::move(part));
  }
  return moved;
}

// Fresh unpredictable masking keys, as clients must use, drawn from the library's generator in
// batches: a draw per message costs a system call of its own.
std::array<uint8_t, 4> NewMaskKey() {
  thread_local std::array<uint8_t, 1024> batch;
  thread_local size_t used = batch.size();
  if (used == batch.size()) {
    if (RAND_bytes(batch.data(), static_cast<int>(batch.size())) != 1) {
      for (size_t i = 0; i < batch.size(); i += 4) {
        const uint32_t r = dice::RollUint32();
        std::memcpy(batch.data() + i, &r, 4);
      }
    }
    used = 0;
  }
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), batch.data() + used, key.size());
  used += key.size();
  return key;
}

// XORs the bytes with the masking key from key position `pos` on; gives the position after them.
uint32_t Mask(std::span<uint8_t> bytes, const std::array<uint8_t, 4>& key, uint32_t pos) {
  uint8_t rot[8];
  for (uint32_t i = 0; i < 8; ++i) rot[i] = key[(pos + i) & 3];
  uint64_t k;
  std::memcpy(&k, rot, sizeof(k));
  uint8_t* p = bytes.data();
  const size_t size = bytes.size();
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof(w));
    w ^= k;
    std::memcpy(p + i, &w, sizeof(w));
  }
  for (; i < size; ++i) p[i] ^= rot[i & 7];
  return static_cast<uint32_t>((pos + size) & 3);
}

buf::Buffer FrameHeader(uint8_t opcode, uint64_t len, const uint8_t* key) {
  uint8_t h[kMaxHeader];
  size_t n = 0;
  h[n++] = static_cast<uint8_t>(0x80 | opcode);
  const uint8_t mask_bit = key != nullptr ? 0x80 : 0;
  if (len < 126) {
    h[n++] = static_cast<uint8_t>(mask_bit | len);
  } else if (len <= 0xffff) {
    h[n++] = static_cast<uint8_t>(mask_bit | 126);
    h[n++] = static_cast<uint8_t>(len >> 8);
    h[n++] = static_cast<uint8_t>(len);
  } else {
    h[n++] = static_cast<uint8_t>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h[n++] = static_cast<uint8_t>(len >> shift);
  }
  if (key != nullptr) {
    std::memcpy(h + n, key, 4);
    n += 4;
  }
  buf::Buffer b = buf::New();
  b.Write({h, n});
  return b;
}

}  // namespace

void SetStreamOptions(Stream& s) {
  ws::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  s.set_option(pmd);
}

WsConnection::WsConnection(std::shared_ptr<Connection> raw, Role role, net::Destination remote,
                           buf::MultiBuffer received)
    : raw_(std::move(raw)),
      raw_poll_(raw_->Poller()),
      role_(role),
      ex_(raw_->GetExecutor()),
      remote_(std::move(remote)),
      in_(std::move(received)) {}

WsConnection::~WsConnection() { raw_->Close(); }

Result<std::optional<WsConnection::Control>> WsConnection::Parse(buf::MultiBuffer& out) {
  // Every received buffer may move on, one of them cut at a frame's end.
  out.reserve(out.size() + in_.size() + 1);
  for (;;) {
    if (remaining_ > 0) {
      // The payload's buffers move on as they are (unmasked in place); emptied slots are dropped
      // in one step.
      remaining_ -= MoveFront(in_, out, remaining_, [this](buf::Buffer& b) {
        if (masked_) key_pos_ = Mask(b.Bytes(), key_, key_pos_);
      });
      if (remaining_ > 0) {
        in_.clear();  // all of it moved on
        return std::nullopt;
      }
      buf::SplitBytes(in_, {});
      continue;
    }
    uint8_t h[kMaxHeader];
    if (!Peek(in_, {h, 2})) return std::nullopt;
    const bool fin = (h[0] & 0x80) != 0;
    const uint8_t opcode = h[0] & 0x0f;
    const bool masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7f;
    const size_t size = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if ((h[0] & 0x70) != 0) return std::unexpected(ProtocolError("reserved bits set"));
    if (masked != (role_ == Role::kServer)) {
      return std::unexpected(ProtocolError(masked ? "masked frame from the server"
                                                  : "unmasked frame from the client"));
    }
    const bool control = (opcode & 0x08) != 0;
    if (control) {
      if (opcode != kOpClose && opcode != kOpPing && opcode != kOpPong) {
        return std::unexpected(ProtocolError("unknown opcode"));
      }
      if (!fin || len > 125) return std::unexpected(ProtocolError("bad control frame"));
    } else if (opcode == kOpContinuation) {
      if (!fragmented_) return std::unexpected(ProtocolError("continuation without a message"));
    } else if (opcode == kOpText || opcode == kOpBinary) {
      if (fragmented_) return std::unexpected(ProtocolError("message inside a fragmented one"));
    } else {
      return std::unexpected(ProtocolError("unknown opcode"));
    }
    if (!Peek(in_, {h, size})) return std::nullopt;
    if (len == 126) {
      len = (uint64_t{h[2]} << 8) | h[3];
    } else if (len == 127) {
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = (len << 8) | h[i];
      if ((len >> 63) != 0) return std::unexpected(ProtocolError("frame too long"));
    }
    if (control) {
      if (in_.Len() < static_cast<int32_t>(size + len)) return std::nullopt;
      buf::SplitBytes(in_, {h, size});
      Control c;
      c.opcode = opcode;
      c.len = static_cast<uint8_t>(len);
      buf::SplitBytes(in_, {c.payload.data(), c.len});
      if (masked) {
        std::array<uint8_t, 4> key;
        std::memcpy(key.data(), h + size - 4, 4);
        Mask({c.payload.data(), c.len}, key, 0);
      }
      return c;
    }
    buf::SplitBytes(in_, {h, size});
    fragmented_ = !fin;
    remaining_ = len;
    masked_ = masked;
    if (masked) std::memcpy(key_.data(), h + size - 4, 4);
    key_pos_ = 0;
  }
}

Awaitable<void> WsConnection::Answer(const Control& c) {
  if (c.opcode == kOpPing) {
    co_await SendControl(kOpPong, {c.payload.data(), c.len});
  } else if (c.opcode == kOpClose) {
    // The peer's close message ends the stream; it is answered with its own status code.
    close_seen_ = true;
    read_err_ = buf::EndOfStream();
    co_await SendControl(kOpClose, {c.payload.data(), std::min<size_t>(c.len, 2)});
  }
}

Awaitable<void> WsConnection::DrainToClose(bool read) {
  // A control frame a try left unanswered: only a close message still matters.
  if (control_) {
    if (control_->opcode == kOpClose) close_seen_ = true;
    control_.reset();
  }
  while (!close_seen_) {
    buf::MultiBuffer dropped;
    auto parsed = Parse(dropped);
    buf::ReleaseMulti(dropped);
    if (!parsed) co_return;
    if (*parsed) {
      if ((*parsed)->opcode == kOpClose) close_seen_ = true;
      continue;
    }
    if (!read) co_return;
    Result<buf::MultiBuffer> r = co_await raw_->ReadMultiBuffer();
    if (!r) co_return;
    Received(std::move(*r));
  }
}

Awaitable<Result<buf::MultiBuffer>> WsConnection::ReadHere() {
  if (closed_.load()) co_return std::unexpected(ClosedError());
  if (!payload_.IsEmpty()) co_return std::move(payload_);
  // While this read runs, a close handshake leaves the reading to it.
  reading_ = true;
  Result<buf::MultiBuffer> result = co_await ReadFrames();
  reading_ = false;
  co_return result;
}

Awaitable<Result<buf::MultiBuffer>> WsConnection::ReadFrames() {
  buf::MultiBuffer out;
  while (!read_err_) {
    if (closed_.load()) {
      // Closed meanwhile: only the peer's answer to the close message matters now.
      buf::ReleaseMulti(out);
      co_await DrainToClose(false);
      if (close_seen_) raw_->Close();
      co_return std::unexpected(ClosedError());
    }
    if (control_) {
      // Met by a try: answered before anything behind it.
      const Control c = *control_;
      control_.reset();
      co_await Answer(c);
      continue;
    }
    Result<std::optional<Control>> parsed = Parse(out);
    if (!parsed) {
      EndStream(parsed.error(), out);
      break;
    }
    if (*parsed) {
      co_await Answer(**parsed);
      continue;
    }
    if (!out.IsEmpty()) co_return out;
    Result<buf::MultiBuffer> r = co_await raw_->ReadMultiBuffer();
    if (r) {
      Received(std::move(*r));
      continue;
    }
    if (closed_.load()) continue;
    // A passed deadline leaves the stream as it was: a later read may go on.
    if (r.error() == TimeoutError()) co_return std::unexpected(r.error());
    read_err_ = r.error();
  }
  if (!out.IsEmpty()) co_return out;
  co_return std::unexpected(read_err_);
}

void WsConnection::Received(buf::MultiBuffer mb) {
  if (in_.size() == 0) {
    in_ = std::move(mb);
  } else {
    buf::MergeMulti(in_, mb);
  }
}

Awaitable<Result<buf::MultiBuffer>> WsConnection::ReadMultiBuffer() {
  Executor here = co_await asio::this_coro::executor;
  if (here == ex_) {
    // Over plain TCP, what has arrived is taken without a coroutine of its own, and a wait for
    // more is the socket's own (a waiting read would first try the empty socket once more).
    while (raw_poll_ != nullptr && !reading_) {
      if (std::optional<Result<buf::MultiBuffer>> got = TryReadMultiBuffer()) {
        co_return std::move(*got);
      }
      // A control frame to answer, or an error to take: the waiting read does it.
      if (WaitHere() || co_await raw_poll_->WaitReadable()) break;
    }
    co_return co_await ReadHere();
  }
  co_return co_await asio::co_spawn(
      ex_, [self = shared_from_this()] { return self->ReadHere(); }, asio::use_awaitable);
}

void WsConnection::EndStream(Error err, buf::MultiBuffer& out) {
  read_err_ = std::move(err);
  buf::ReleaseMulti(out);
  buf::ReleaseMulti(in_);
  raw_->Close();
}

std::optional<Result<buf::MultiBuffer>> WsConnection::TryReadMultiBuffer() {
  if (closed_.load()) return std::unexpected(ClosedError());
  if (!payload_.IsEmpty()) return std::move(payload_);
  // A control frame waits for its answer, which needs a write: the wait gives it.
  if (control_) return std::nullopt;
  if (read_err_) return std::unexpected(read_err_);
  buf::MultiBuffer out;
  for (;;) {
    Result<std::optional<Control>> parsed = Parse(out);
    if (!parsed) {
      EndStream(parsed.error(), out);
      return std::unexpected(read_err_);
    }
    if (*parsed) {
      control_ = **parsed;
      if (!out.IsEmpty()) return out;
      return std::nullopt;
    }
    if (!out.IsEmpty()) return out;
    std::optional<Result<buf::MultiBuffer>> got = raw_poll_->TryReadMultiBuffer();
    if (!got) return std::nullopt;
    if (!*got) {
      if (closed_.load()) return std::unexpected(ClosedError());
      // A passed deadline leaves the stream as it was: a later read may go on.
      if (got->error() != TimeoutError()) read_err_ = got->error();
      return std::unexpected(got->error());
    }
    Received(std::move(**got));
  }
}

Awaitable<Error> WsConnection::WaitReadable() {
  if (!WaitHere()) return raw_poll_->WaitReadable();
  return [](std::shared_ptr<WsConnection> self) -> Awaitable<Error> {
    if (self->control_) {
      const Control c = *self->control_;
      self->control_.reset();
      co_await self->Answer(c);
    }
    // The next try gives what there is now: the stream's end, the answer's or the payload.
    co_return Error();
  }(shared_from_this());
}

void WsConnection::AsyncWaitReadable(const Executor& ex, buf::ReadableCallback& cb) {
  if (WaitHere()) {
    buf::PollReader::AsyncWaitReadable(ex, cb);
    return;
  }
  raw_poll_->AsyncWaitReadable(ex, cb);
}

Awaitable<buf::IoResult> WsConnection::Read(std::span<uint8_t> dst) {
  if (dst.empty()) co_return buf::IoResult{};
  if (payload_.IsEmpty()) {
    Result<buf::MultiBuffer> r = co_await ReadMultiBuffer();
    if (!r) co_return buf::IoResult{0, r.error()};
    payload_ = std::move(*r);
  }
  const int32_t n = buf::SplitBytes(payload_, dst);
  co_return buf::IoResult{static_cast<size_t>(n), Error()};
}

void WsConnection::AppendMessages(buf::MultiBuffer& frames, uint8_t opcode,
                                  buf::MultiBuffer& payload, int32_t max_size) {
  auto left = static_cast<uint64_t>(payload.Len());
  frames.reserve(frames.size() + payload.size() + 2 * (left / static_cast<uint64_t>(max_size)) + 2);
  // At least one message: a control frame may be empty.
  do {
    const uint64_t len = std::min<uint64_t>(left, static_cast<uint64_t>(max_size));
    if (role_ == Role::kServer) {
      frames.push_back(FrameHeader(opcode, len, nullptr));
      MoveFront(payload, frames, len, [](buf::Buffer&) {});
    } else {
      const std::array<uint8_t, 4> key = NewMaskKey();
      frames.push_back(FrameHeader(opcode, len, key.data()));
      uint32_t pos = 0;
      MoveFront(payload, frames, len, [&](buf::Buffer& b) { pos = Mask(b.Bytes(), key, pos); });
    }
    left -= len;
  } while (left > 0);
  buf::ReleaseMulti(payload);
}

Awaitable<Error> WsConnection::SendHere(std::shared_ptr<buf::MultiBuffer> frames, bool close) {
  co_await write_mu_.Lock();
  buf::AsyncLockGuard guard(write_mu_);
  // Nothing follows a close message.
  if (close_sent_) {
    buf::ReleaseMulti(*frames);
    buf::ReleaseMulti(pending_);
    co_return ClosedError();
  }
  close_sent_ = close;
  // The rest of a non-waiting write goes first: a frame is never interrupted.
  if (pending_.size() > 0) {
    buf::MultiBuffer all = std::exchange(pending_, buf::MultiBuffer());
    buf::MergeMulti(all, *frames);
    *frames = std::move(all);
  }
  if (frames->size() == 0) co_return Error();
  co_return co_await raw_->WriteMultiBuffer(std::move(*frames));
}

Awaitable<Error> WsConnection::Send(buf::MultiBuffer frames, bool close) {
  auto shared = std::make_shared<buf::MultiBuffer>(std::move(frames));
  Executor here = co_await asio::this_coro::executor;
  if (here == ex_) co_return co_await SendHere(std::move(shared), close);
  co_return co_await asio::co_spawn(
      ex_, [self = shared_from_this(), shared, close] { return self->SendHere(shared, close); },
      asio::use_awaitable);
}

Awaitable<Error> WsConnection::SendControl(uint8_t opcode, std::span<const uint8_t> payload) {
  buf::MultiBuffer body;
  buf::MergeBytes(body, payload);
  buf::MultiBuffer frames;
  AppendMessages(frames, opcode, body, kMaxControl);
  co_return co_await Send(std::move(frames), opcode == kOpClose);
}

Awaitable<buf::IoResult> WsConnection::Write(std::span<const uint8_t> src) {
  if (closed_.load()) co_return buf::IoResult{0, ClosedError()};
  buf::MultiBuffer payload;
  buf::MergeBytes(payload, src);
  buf::MultiBuffer frames;
  AppendMessages(frames, kOpBinary, payload, std::numeric_limits<int32_t>::max());
  Error err = co_await Send(std::move(frames), false);
  co_return buf::IoResult{err ? 0 : src.size(), err};
}

Awaitable<Error> WsConnection::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (closed_.load()) {
    buf::ReleaseMulti(mb);
    co_return ClosedError();
  }
  // Over plain TCP the write goes straight to the socket when it takes it all.
  if (raw_poll_ != nullptr) {
    if (std::optional<Error> wrote = TryWriteMultiBuffer(mb)) co_return *wrote;
  }
  // Messages of kMessageSize, all in one write.
  buf::MultiBuffer frames;
  if (!mb.IsEmpty()) AppendMessages(frames, kOpBinary, mb, kMessageSize);
  // Nothing to send unless a non-waiting write left framed bytes.
  if (frames.size() == 0 && OnOwnLoop() && pending_.size() == 0) co_return Error();
  co_return co_await Send(std::move(frames), false);
}

bool WsConnection::OnOwnLoop() const {
  const auto* loop = ex_.target<asio::io_context::executor_type>();
  return loop != nullptr && loop->running_in_this_thread();
}

std::optional<Error> WsConnection::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  // Elsewhere, or while another write runs, the waiting write does it all.
  if (!OnOwnLoop()) return std::nullopt;
  if (closed_.load()) {
    buf::ReleaseMulti(mb);
    return ClosedError();
  }
  if (!write_mu_.TryLock()) return std::nullopt;
  buf::AsyncLockGuard guard(write_mu_);
  if (close_sent_) {
    buf::ReleaseMulti(mb);
    return ClosedError();
  }
  // Framed once: what the connection under it leaves stays in pending_ for the next write.
  if (!mb.IsEmpty()) AppendMessages(pending_, kOpBinary, mb, kMessageSize);
  buf::ReleaseMulti(mb);
  if (pending_.size() == 0) return Error();
  std::optional<Error> wrote = raw_->TryWriteMultiBuffer(pending_);
  if (wrote) buf::ReleaseMulti(pending_);
  return wrote;
}

Awaitable<void> WsConnection::CloseHere() {
  std::shared_ptr<WsConnection> self = shared_from_this();
  // The close handshake waits for the peer's answer; a peer that never answers (or a writer that
  // never gets through) is cut off when the timer closes the connection under it.
  auto timer = std::make_shared<asio::steady_timer>(ex_, kCloseTimeout);
  // The wait holds its timer: it outlives this task when a pending read takes the answer.
  timer->async_wait([raw = raw_, timer](const boost::system::error_code& ec) {
    if (!ec) raw->Close();
  });
  const uint8_t normal[2] = {0x03, 0xe8};  // 1000, normal closure
  Error err = co_await SendControl(kOpClose, normal);
  // A pending read takes the answer (see ReadHere); otherwise it is read here.
  if (!err && !close_seen_ && !read_err_) {
    if (reading_) co_return;
    co_await DrainToClose(true);
  }
  timer->cancel();
  raw_->Close();
}

Error WsConnection::Close() {
  if (closed_.exchange(true)) return {};
  asio::co_spawn(ex_, [self = shared_from_this()] { return self->CloseHere(); }, asio::detached);
  return {};
}

Awaitable<buf::IoResult> HeadConn::Read(std::span<uint8_t> dst) {
  // The handshake reads nothing behind the head.
  if (done_) co_return buf::IoResult{0, buf::EndOfStream()};
  buf::IoResult r = co_await inner_->Read(dst);
  static constexpr char kEnd[] = "\r\n\r\n";
  for (size_t i = 0; i < r.n; ++i) {
    const char c = static_cast<char>(dst[i]);
    matched_ = c == kEnd[matched_] ? matched_ + 1 : (c == '\r' ? 1 : 0);
    if (matched_ == 4) {
      done_ = true;
      buf::MergeBytes(rest_, dst.subspan(i + 1, r.n - i - 1));
      co_return buf::IoResult{i + 1, Error()};
    }
  }
  co_return r;
}

}  // namespace norrix::transport::internet::websocket
