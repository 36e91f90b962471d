/*
 * Reads the data part of one frame from the connection's shared reader, stopping exactly where the
 * next frame's metadata begins. Both readers take a two-byte length first, then data; each serves
 * a single frame and then reports the end of the stream. A connection that ends in mid-frame gives
 * an unexpected end instead, so callers can take a clean end to mean that the frame is complete.
 */
#include "core/common/mux/reader.h"

#include <utility>

#include "core/common/buf/io.h"
#include "core/common/mux/frame.h"

namespace norrix::mux {

namespace {

// The end of the connection inside a frame: the frame is cut short, which is no clean end.
Error Truncated(Error err) {
  return buf::IsEndOfStream(err) ? buf::UnexpectedEndOfStream() : std::move(err);
}

// A stream frame's data: the length field, then the data in as many reads as it takes.
class StreamReader final : public buf::Reader {
 public:
  explicit StreamReader(std::shared_ptr<buf::BufferedReader> reader) : reader_(std::move(reader)) {}

  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (left_ < 0) {
      uint8_t field[2];
      buf::IoResult r = co_await buf::ReadFull(*reader_, field);
      if (r.err) co_return std::unexpected(Truncated(r.err));
      left_ = (static_cast<int32_t>(field[0]) << 8) | field[1];
    }
    if (left_ == 0) co_return std::unexpected(buf::EndOfStream());
    // A read may return less than asked, so left_ counts down: 00 05 gives 5, and a read of 1
    // leaves 4 for the next call.
    Result<buf::MultiBuffer> mb = co_await reader_->ReadAtMost(left_);
    if (!mb) co_return std::unexpected(Truncated(mb.error()));
    left_ -= mb->Len();
    co_return mb;
  }

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
  int32_t left_ = -1;  // before the length field
};

}  // namespace

std::shared_ptr<buf::Reader> NewStreamReader(std::shared_ptr<buf::BufferedReader> reader) {
  return std::make_shared<StreamReader>(std::move(reader));
}

Awaitable<Result<buf::MultiBuffer>> PacketReader::ReadMultiBuffer() {
  if (eof_) co_return std::unexpected(buf::EndOfStream());
  uint8_t field[2];
  buf::IoResult r = co_await buf::ReadFull(*reader_, field);
  if (r.err) co_return std::unexpected(Truncated(r.err));
  const int32_t len = (static_cast<int32_t>(field[0]) << 8) | field[1];
  // Refused with its bytes still unread, so the connection cannot go on to another frame after
  // this.
  if (len > kMaxPacketData) co_return std::unexpected(newError("packet size too large: ", len));
  buf::Buffer b = buf::New();
  if (len > 0) {
    r = co_await b.ReadFullFrom(*reader_, len);
    if (r.err) co_return std::unexpected(Truncated(r.err));
  }
  // A datagram of length 0 still comes out, as one empty buffer, before the end is reported.
  eof_ = true;
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return mb;
}

std::shared_ptr<buf::Reader> NewReader(const Session& s,
                                       std::shared_ptr<buf::BufferedReader> reader) {
  if (s.transfer_type == protocol::TransferType::kPacket) {
    return std::make_shared<PacketReader>(std::move(reader));
  }
  return NewStreamReader(std::move(reader));
}

}  // namespace norrix::mux
