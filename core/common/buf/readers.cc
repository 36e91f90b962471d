#include "core/common/buf/readers.h"

#include <algorithm>

#include "core/common/buf/copy.h"
#include "core/common/buf/internal.h"
#include "core/common/buf/writers.h"
#include "core/common/platform/platform.h"

namespace norrix::buf {
namespace {

template <typename T>
std::shared_ptr<T> Borrow(T& obj) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &obj);
}

constexpr uint32_t kMaxBatch = 32;

Awaitable<Result<MultiBuffer>> Ready(MultiBuffer mb) { co_return mb; }

// Reads into one new buffer. Over a socket: try a non-blocking read; when nothing is ready, give
// the buffer back and wait, so that no buffer is held while the connection is idle. Over any other
// source: up to 64 read calls until one brings a byte or an error. An error that came together
// with data is left in `pending` for the next call.
Awaitable<Result<MultiBuffer>> ReadOneBuffer(ByteReader& src, RawSocket* raw, Error& pending) {
  if (pending) co_return std::unexpected(std::exchange(pending, Error()));
  int empty_reads = 0;
  while (true) {
    Buffer b = New();
    IoResult r;
    if (raw != nullptr) {
      std::span<uint8_t> storage = b.Extend(kSize);
      asio::mutable_buffer block(storage.data(), storage.size());
      std::optional<IoResult> got = raw->TryRead(std::span<const asio::mutable_buffer>(&block, 1));
      if (!got) {
        b.Release();
        Error err = co_await raw->WaitReadable();
        if (err) co_return std::unexpected(err);
        continue;
      }
      r = *got;
      b.Resize(0, static_cast<int32_t>(std::min(r.n, storage.size())));
    } else {
      r = co_await b.ReadFrom(src);
    }
    if (!b.IsEmpty()) {
      pending = r.err;
      co_return MultiBuffer(std::move(b));
    }
    if (r.err) co_return std::unexpected(r.err);
    if (++empty_reads >= kMaxEmptyReads) co_return std::unexpected(TooManyEmptyReads());
  }
}

}  // namespace

std::string ReadVFlagValue() {
  return platform::NewEnvFlag("norrix.buf.readv").GetValue([] { return "NOT_DEFINED_AT_ALL"; });
}

bool ReadVOn(std::string_view flag_value) { return flag_value != "disable"; }

bool ReadVEnabled() {
  static const bool enabled = ReadVOn(ReadVFlagValue());
  return enabled;
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<ByteReader> source) {
  return NewReader(std::move(source), ReadVEnabled());
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<ByteReader> source, bool readv) {
  if (auto r = std::dynamic_pointer_cast<Reader>(source)) return r;
  if (readv) {
    if (auto* raw = dynamic_cast<RawSocket*>(source.get())) {
      Error err = raw->Usable();
      if (!err) return std::make_shared<ReadVReader>(std::move(source), raw);
      errors::WriteToLog(newError("failed to get sysconn").Base(err));
    }
  }
  return std::make_shared<SingleReader>(std::move(source));
}

SingleReader::SingleReader(std::shared_ptr<ByteReader> source)
    : source_(std::move(source)), raw_(dynamic_cast<RawSocket*>(source_.get())) {}

Awaitable<Result<MultiBuffer>> SingleReader::ReadMultiBuffer() {
  return ReadOneBuffer(*source_, raw_, pending_);
}

ReadVReader::ReadVReader(std::shared_ptr<ByteReader> source, RawSocket* raw)
    : source_(std::move(source)), raw_(raw) {
  iovecs_.reserve(kMaxBatch);
}

std::optional<Result<MultiBuffer>> ReadVReader::TryReadBatch() {
  MultiBuffer batch;
  batch.reserve(current_);
  for (uint32_t i = 0; i < current_; ++i) {
    Buffer b = New();
    std::span<uint8_t> storage = b.Extend(kSize);
    iovecs_.emplace_back(storage.data(), storage.size());
    batch.push_back(std::move(b));
  }
  std::optional<IoResult> got = raw_->TryRead(iovecs_);
  iovecs_.clear();
  if (!got) return std::nullopt;  // the buffers go back to the pool with `batch`
  size_t left = got->n;
  if (left == 0) return std::unexpected(got->err ? got->err : EndOfStream());
  // Trim to what arrived, in place; the unused buffers go back to the pool at once.
  uint32_t used = 0;
  for (Buffer& b : batch) {
    if (left == 0) break;
    size_t n = std::min<size_t>(left, kSize);
    b.Resize(0, static_cast<int32_t>(n));
    left -= n;
    ++used;
  }
  batch.Truncate(used);
  pending_ = got->err;
  current_ = used < current_ ? used : current_ * 4;
  current_ = std::clamp<uint32_t>(current_, 1, kMaxBatch);
  return batch;
}

Awaitable<Result<MultiBuffer>> ReadVReader::ReadMultiBuffer() {
  if (current_ == 1) {
    Result<MultiBuffer> one = co_await ReadOneBuffer(*source_, raw_, pending_);
    if (one && one->size() == 1 && (*one)[0].IsFull()) current_ = 4;
    co_return one;
  }
  if (pending_) co_return std::unexpected(std::exchange(pending_, Error()));
  while (true) {
    if (std::optional<Result<MultiBuffer>> got = TryReadBatch()) co_return std::move(*got);
    // Nothing ready: the buffers are back in the pool; wait for data holding none.
    Error err = co_await raw_->WaitReadable();
    if (err) co_return std::unexpected(err);
  }
}

BufferedReader::BufferedReader(std::shared_ptr<Reader> reader, MultiBuffer held)
    : reader_(std::move(reader)), held_(std::move(held)) {}

Awaitable<Result<MultiBuffer>> BufferedReader::ReadMultiBuffer() {
  if (!held_.IsEmpty()) {
    MultiBuffer out = std::move(held_);
    held_ = MultiBuffer();
    return Ready(std::move(out));
  }
  ReleaseMulti(held_);
  // The underlying read itself: a session's relay waits here for as long as the connection is
  // idle, and no frame of this reader sits above it.
  return reader_->ReadMultiBuffer();
}

std::optional<Result<MultiBuffer>> BufferedReader::TryReadMultiBuffer() {
  if (!held_.IsEmpty()) {
    MultiBuffer out = std::move(held_);
    held_ = MultiBuffer();
    return out;
  }
  ReleaseMulti(held_);
  return reader_->Poller()->TryReadMultiBuffer();
}

Awaitable<Result<MultiBuffer>> BufferedReader::ReadAtMost(int32_t size) {
  if (held_.IsEmpty()) {
    ReleaseMulti(held_);
    Result<MultiBuffer> r = co_await reader_->ReadMultiBuffer();
    if (!r) co_return std::unexpected(r.error());
    held_ = std::move(*r);
  }
  MultiBuffer first = SplitSize(held_, size);
  co_return first;
}

Awaitable<IoResult> BufferedReader::Read(std::span<uint8_t> dst) {
  if (!held_.IsEmpty()) {
    int32_t n = SplitBytes(held_, dst);
    co_return IoResult{static_cast<size_t>(n), {}};
  }
  Result<MultiBuffer> r = co_await reader_->ReadMultiBuffer();
  if (!r) co_return IoResult{0, r.error()};
  MultiBuffer mb = std::move(*r);
  int32_t n = SplitBytes(mb, dst);
  held_ = std::move(mb);
  co_return IoResult{static_cast<size_t>(n), {}};
}

void BufferedReader::Skip(int32_t n) {
  // Drained buffers are released, then dropped from the list in one erase: a decoder that skips
  // many chunks at once does not shift the list once per buffer.
  size_t drained = 0;
  for (; drained < held_.size(); ++drained) {
    Buffer& b = held_[drained];
    if (b.Len() > n) {
      b.Advance(n);
      break;
    }
    n -= b.Len();
    b.Release();
  }
  held_.EraseFront(drained);
}

Awaitable<Result<uint8_t>> BufferedReader::ReadByte() {
  uint8_t b = 0;
  IoResult r = co_await Read(std::span<uint8_t>(&b, 1));
  if (r.err) co_return std::unexpected(r.err);
  co_return b;
}

Awaitable<std::pair<int64_t, Error>> BufferedReader::WriteTo(ByteWriter& sink) {
  std::shared_ptr<Writer> writer = NewWriter(Borrow(sink));
  SizeCounter counter;
  if (held_.size() > 0) {
    counter.size = held_.Len();
    MultiBuffer held = std::move(held_);
    held_ = MultiBuffer();
    Error err = co_await writer->WriteMultiBuffer(std::move(held));
    if (err) co_return std::pair<int64_t, Error>(0, err);
  }
  Error err = co_await Copy(*reader_, *writer, {CountSize(&counter)});
  co_return std::pair<int64_t, Error>(counter.size, err);
}

Error BufferedReader::Close() {
  ReleaseMulti(held_);
  return common::Close(reader_);
}

}  // namespace norrix::buf
