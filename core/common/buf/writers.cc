/*
 * Carries MultiBuffers and plain bytes to a byte sink, directly or through one coalescing buffer.
 * NewWriter picks an adapter by what the sink can do; the adapters lend the buffers' bytes to it
 * and release the list once the write has ended. BufferedWriter's writes, flushes and mode
 * switches take mu_ and then share FlushLocked, which empties buffer_ into the writer below.
 */
#include "core/common/buf/writers.h"

#include <algorithm>

#include "core/common/buf/copy.h"
#include "core/common/buf/readers.h"
#include "core/common/common.h"

namespace norrix::buf {
namespace {

// A shared_ptr that does not own: for handing a caller's object to code that takes shared_ptr
// for the length of one call.
template <typename T>
std::shared_ptr<T> Borrow(T& obj) {
  // The aliasing constructor with an empty owner gives a pointer without a control block, so obj
  // must outlive every copy of it.
  return std::shared_ptr<T>(std::shared_ptr<void>(), &obj);
}

}  // namespace

std::shared_ptr<Writer> NewWriter(std::shared_ptr<ByteWriter> sink) {
  if (auto w = std::dynamic_pointer_cast<Writer>(sink)) return w;
  if (dynamic_cast<RawSocket*>(sink.get()) != nullptr) {
    return std::make_shared<BufferToBytesWriter>(std::move(sink));
  }
  return std::make_shared<SequentialWriter>(std::move(sink));
}

BufferToBytesWriter::BufferToBytesWriter(std::shared_ptr<ByteWriter> sink)
    : sink_(std::move(sink)) {}

Awaitable<Error> BufferToBytesWriter::WriteMultiBuffer(MultiBuffer mb) {
  if (mb.IsEmpty()) {
    ReleaseMulti(mb);
    co_return Error();
  }
  Error err;
  if (mb.size() == 1) {
    err = co_await WriteAllBytes(*sink_, mb[0].Bytes());
  } else if (auto* gather = dynamic_cast<VectoredWriter*>(sink_.get())) {
    // The views point into mb's buffers, so the list may be released only after WriteV has ended.
    // Empty buffers are left out: four buffers with one of them empty give three blocks.
    for (const Buffer& b : mb) {
      if (!b.IsEmpty()) cache_.emplace_back(b.Bytes().data(), b.Bytes().size());
    }
    IoResult r = co_await gather->WriteV(cache_);
    err = r.err;
    // Views left here would dangle after the release below and go out again with the next list;
    // clear() keeps the capacity for reuse.
    cache_.clear();
  } else {
    for (const Buffer& b : mb) {
      if (b.IsEmpty()) continue;
      err = co_await WriteAllBytes(*sink_, b.Bytes());
      if (err) break;
    }
  }
  ReleaseMulti(mb);
  co_return err;
}

Awaitable<std::pair<int64_t, Error>> BufferToBytesWriter::ReadFrom(ByteReader& src) {
  SizeCounter counter;
  std::shared_ptr<Reader> reader = NewReader(Borrow(src));
  Error err = co_await Copy(*reader, *this, {CountSize(&counter)});
  co_return std::pair<int64_t, Error>(counter.size, err);
}

Awaitable<Error> SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  Error err;
  for (const Buffer& b : mb) {
    if (b.IsEmpty()) continue;
    err = co_await WriteAllBytes(*sink_, b.Bytes());
    if (err) break;
  }
  ReleaseMulti(mb);
  co_return err;
}

// byte_sink_ is taken from the member writer_, as the parameter has been moved from by then; this
// relies on writer_ being declared before byte_sink_.
BufferedWriter::BufferedWriter(std::shared_ptr<Writer> writer)
    : writer_(std::move(writer)), byte_sink_(dynamic_cast<ByteWriter*>(writer_.get())) {}

std::unique_ptr<BufferedWriter> NewBufferedWriter(std::shared_ptr<Writer> writer) {
  return std::make_unique<BufferedWriter>(std::move(writer));
}

Awaitable<Error> BufferedWriter::FlushLocked() {
  if (buffer_.IsEmpty()) co_return Error();
  Buffer b = std::move(buffer_);
  if (byte_sink_ != nullptr) {
    Error err = co_await WriteAllBytes(*byte_sink_, b.Bytes());
    b.Release();
    co_return err;
  }
  Error err = co_await writer_->WriteMultiBuffer(MultiBuffer(std::move(b)));
  co_return err;
}

Awaitable<IoResult> BufferedWriter::Write(std::span<const uint8_t> src) {
  if (src.empty()) co_return IoResult{};
  co_await mu_.Lock();
  AsyncLockGuard guard(mu_);
  // Going past buffer_ keeps the byte order because SetBuffered(false) has already emptied it. The
  // sink's own result is returned, a short count included.
  if (!buffered_ && byte_sink_ != nullptr) {
    IoResult direct = co_await byte_sink_->Write(src);
    co_return direct;
  }
  size_t poured = 0;
  while (poured < src.size()) {
    if (buffer_.IsNull()) buffer_ = New();
    poured += static_cast<size_t>(buffer_.Write(src.subspan(poured)));
    if (buffer_.IsFull() || !buffered_) {
      Error err = co_await FlushLocked();
      if (err) co_return IoResult{poured, err};
    }
  }
  co_return IoResult{poured, {}};
}

Awaitable<Error> BufferedWriter::WriteByte(uint8_t b) {
  IoResult r = co_await Write(std::span<const uint8_t>(&b, 1));
  co_return r.err;
}

Awaitable<Error> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  if (mb.IsEmpty()) {
    ReleaseMulti(mb);
    co_return Error();
  }
  co_await mu_.Lock();
  AsyncLockGuard guard(mu_);
  if (!buffered_) {
    Error direct = co_await writer_->WriteMultiBuffer(std::move(mb));
    co_return direct;
  }
  Error err;
  while (!mb.IsEmpty()) {
    if (buffer_.IsNull()) buffer_ = New();
    // One fill from the list into the free tail. Bytes are only appended to buffer_, so its
    // content starts at the beginning of its storage.
    int32_t held = buffer_.Len();
    // Extend opens the whole tail and Resize cuts it back to what was filled; without the cut,
    // unfilled bytes would count as content. With 952 held and 1201 in the list, 1096 go in, the
    // buffer is flushed, and the other 105 start the next one.
    std::span<uint8_t> tail = buffer_.Extend(kSize - held);
    int32_t n = SplitBytes(mb, tail);
    buffer_.Resize(0, held + n);
    if (buffer_.IsFull()) {
      err = co_await FlushLocked();
      if (err) break;
    }
  }
  ReleaseMulti(mb);
  co_return err;
}

Awaitable<Error> BufferedWriter::Flush() {
  co_await mu_.Lock();
  AsyncLockGuard guard(mu_);
  Error err = co_await FlushLocked();
  co_return err;
}

Awaitable<Error> BufferedWriter::SetBuffered(bool buffered) {
  co_await mu_.Lock();
  AsyncLockGuard guard(mu_);
  // The mode stays changed even when the flush below fails.
  buffered_ = buffered;
  Error err;
  if (!buffered) err = co_await FlushLocked();
  co_return err;
}

Awaitable<std::pair<int64_t, Error>> BufferedWriter::ReadFrom(ByteReader& src) {
  // Held bytes must leave before the source's. Buffering stays off afterwards, and the lock is not
  // held across Copy: each list takes it anew, so other writers may get in between.
  Error err = co_await SetBuffered(false);
  if (err) co_return std::pair<int64_t, Error>(0, err);
  SizeCounter counter;
  std::shared_ptr<Reader> reader = NewReader(Borrow(src));
  err = co_await Copy(*reader, *this, {CountSize(&counter)});
  co_return std::pair<int64_t, Error>(counter.size, err);
}

Awaitable<Error> BufferedWriter::Close() {
  Error err = co_await Flush();
  if (err) co_return err;
  co_return common::Close(writer_);
}

Awaitable<Error> DiscardWriter::WriteMultiBuffer(MultiBuffer mb) {
  ReleaseMulti(mb);
  co_return Error();
}

Awaitable<IoResult> DiscardWriter::Write(std::span<const uint8_t> src) {
  co_return IoResult{src.size(), {}};
}

Awaitable<std::pair<int64_t, Error>> DiscardWriter::ReadFrom(ByteReader& src) {
  Buffer b = New();
  std::span<uint8_t> storage = b.Extend(kSize);
  int64_t total = 0;
  while (true) {
    IoResult r = co_await src.Read(storage);
    // Counted before the error is looked at, as a read can bring bytes together with its error.
    total += static_cast<int64_t>(r.n);
    if (r.err) {
      if (IsEndOfStream(r.err)) co_return std::pair<int64_t, Error>(total, Error());
      co_return std::pair<int64_t, Error>(total, r.err);
    }
  }
}

std::shared_ptr<DiscardWriter> Discard() {
  // The pointer is never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* d = new std::shared_ptr<DiscardWriter>(std::make_shared<DiscardWriter>());
  return *d;
}

}  // namespace norrix::buf
