#pragma once
// The readers of one frame's data part. Both read from the connection's BufferedReader, which
// every frame shares, and stop at the end of their frame's data.

#include <memory>

#include "core/common/buf/readers.h"
#include "core/common/buf/stream.h"
#include "core/common/mux/session.h"

namespace norrix::mux {

// A stream frame's data, in one or more reads, then the end of the stream (at once for a data
// length of 0).
std::shared_ptr<buf::Reader> NewStreamReader(std::shared_ptr<buf::BufferedReader> reader);

// A datagram frame's one datagram, then the end of the stream. A length above kMaxPacketData
// fails with "packet size too large: " and the length.
class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(std::shared_ptr<buf::BufferedReader> reader) : reader_(std::move(reader)) {}
  Awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::BufferedReader> reader_;
  bool eof_ = false;
};

// The reader of a frame's data for the session's transfer type.
std::shared_ptr<buf::Reader> NewReader(const Session& s,
                                       std::shared_ptr<buf::BufferedReader> reader);

}  // namespace norrix::mux
