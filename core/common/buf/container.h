#pragma once
// MultiBufferContainer: a MultiBuffer that stands in wherever a byte stream or a buffer stream is
// expected. Reads take from the front of the held list, writes append to it. Not safe for
// concurrent use.

#include <span>
#include <string>

#include "core/common/buf/io.h"
#include "core/common/buf/multi_buffer.h"
#include "core/common/buf/stream.h"
#include "core/common/common.h"

namespace norrix::buf {

class MultiBufferContainer final : public Reader,
                                   public Writer,
                                   public ByteReader,
                                   public ByteWriter,
                                   public common::Closable {
 public:
  MultiBufferContainer() = default;
  explicit MultiBufferContainer(MultiBuffer mb) : mb_(std::move(mb)) {}

  // Moves bytes out of the held list; 0 and EndOfStream() when it holds nothing.
  Awaitable<IoResult> Read(std::span<uint8_t> dst) override;
  // Hands out the whole held list (possibly empty); never an error, never the end of stream.
  Awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;
  // Appends the bytes; always all of them.
  Awaitable<IoResult> Write(std::span<const uint8_t> src) override;
  // Takes the buffers into the held list.
  Awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  // Releases everything held.
  Error Close() override;

  int32_t Len() const { return mb_.Len(); }
  bool IsEmpty() const { return mb_.IsEmpty(); }
  int32_t Copy(std::span<uint8_t> dst) const { return mb_.Copy(dst); }
  std::string String() const { return mb_.String(); }

  MultiBuffer& held() { return mb_; }

 private:
  MultiBuffer mb_;
};

}  // namespace norrix::buf
