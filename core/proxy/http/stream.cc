/*
 * Reads HTTP heads and bodies from one buffered source and passes bodies on without collecting
 * them whole. ReadHead gathers buffers until the head ends and gives the surplus to PutBack, so
 * that the next read starts at the first byte behind the head. CopyBody then pulls pieces as the
 * framing demands and writes each before it reads on. All reads share one reader, so the parts of
 * a message must be taken in stream order.
 */
#include "core/proxy/http/stream.h"

#include <algorithm>
#include <utility>

namespace norrix::proxy::http {

MessageReader::MessageReader(std::shared_ptr<buf::Reader> source)
    : source_(std::move(source)), reader_(std::make_shared<buf::BufferedReader>(source_)) {}

Awaitable<Result<std::string>> MessageReader::ReadHead(size_t limit) {
  std::string head;
  while (true) {
    Result<buf::MultiBuffer> mb = co_await reader_->ReadMultiBuffer();
    if (!mb) {
      if (buf::IsEndOfStream(mb.error()) && !head.empty()) {
        co_return std::unexpected(buf::UnexpectedEndOfStream());
      }
      co_return std::unexpected(mb.error());
    }
    // A buffer at a time, so that a head never grows past the limit by more than one buffer.
    while (!mb->IsEmpty()) {
      buf::Buffer b = buf::SplitFirst(*mb);
      const size_t searched = head.size();
      const std::span<const uint8_t> bytes = b.Bytes();
      head.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      std::optional<size_t> end =
          FindHeadEnd({reinterpret_cast<const uint8_t*>(head.data()), head.size()}, searched);
      if (end) {
        // The end counts from the start of head, so subtracting searched leaves this buffer's
        // share: with 100 bytes gathered before and an end at 120, 20 bytes leave b and the rest
        // goes back, ahead of the buffers still in mb.
        b.Advance(static_cast<int32_t>(*end - searched));
        buf::MultiBuffer rest;
        if (!b.IsEmpty()) rest.push_back(std::move(b));
        buf::MergeMulti(rest, *mb);
        PutBack(std::move(rest));
        head.resize(*end);
        co_return head;
      }
      // Tested after the search, so a head that ends in the very buffer that crosses the limit is
      // still returned.
      if (head.size() >= limit) co_return head;
    }
  }
}

Awaitable<Result<buf::MultiBuffer>> MessageReader::ReadAtMost(uint64_t n) {
  constexpr uint64_t kMaxPiece = uint64_t{1} << 20;
  // The minimum is taken in 64 bits before the cast; 3 GiB cast directly would turn negative.
  co_return co_await reader_->ReadAtMost(static_cast<int32_t>(std::min(n, kMaxPiece)));
}

Awaitable<Result<buf::MultiBuffer>> MessageReader::ReadSome() {
  co_return co_await reader_->ReadMultiBuffer();
}

void MessageReader::PutBack(buf::MultiBuffer mb) {
  // Callers give back what the last read gave them, and such a read took everything held.
  if (mb.IsEmpty()) return;
  // The reader is replaced, so a pointer taken from Rest before this does not see these bytes.
  reader_ = std::make_shared<buf::BufferedReader>(source_, std::move(mb));
}

namespace {

Error Truncated(const Error& err) {
  return buf::IsEndOfStream(err) ? buf::UnexpectedEndOfStream() : err;
}

}  // namespace

Awaitable<Error> CopyBody(MessageReader& from, buf::Writer& to, Framing framing, uint64_t length,
                          signal::ActivityUpdater& activity) {
  switch (framing) {
    case Framing::kNone:
      co_return Error();
    case Framing::kLength:
      while (length > 0) {
        Result<buf::MultiBuffer> mb = co_await from.ReadAtMost(length);
        if (!mb) co_return Truncated(mb.error());
        // Does not wrap below zero, because the read was asked for at most length bytes.
        length -= static_cast<uint64_t>(mb->Len());
        activity.Update();
        Error err = co_await to.WriteMultiBuffer(std::move(*mb));
        if (err) co_return err;
      }
      co_return Error();
    case Framing::kChunked: {
      ChunkedDecoder decoder;
      while (!decoder.Done()) {
        Result<buf::MultiBuffer> mb = co_await from.ReadSome();
        if (!mb) co_return Truncated(mb.error());
        activity.Update();
        buf::MultiBuffer data;
        if (Error err = decoder.Decode(*mb, data)) co_return err;
        buf::MultiBuffer out;
        EncodeChunk(std::move(data), out);
        if (decoder.Done()) {
          buf::MergeBytes(out, kLastChunk);
          // What the decoder left in mb lies behind the body and belongs to the next message.
          from.PutBack(std::move(*mb));
        }
        // A piece may hold only part of a chunk's size line and so yield no data.
        if (out.IsEmpty()) continue;
        Error err = co_await to.WriteMultiBuffer(std::move(out));
        if (err) co_return err;
      }
      co_return Error();
    }
    case Framing::kToEnd:
      while (true) {
        Result<buf::MultiBuffer> mb = co_await from.ReadSome();
        if (!mb) co_return buf::IsEndOfStream(mb.error()) ? Error() : mb.error();
        activity.Update();
        Error err = co_await to.WriteMultiBuffer(std::move(*mb));
        if (err) co_return err;
      }
  }
  co_return Error();
}

}  // namespace norrix::proxy::http
