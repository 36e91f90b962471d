/*
 * Offers byte-wise and list-wise access to one held list, so data written in either form can be
 * read in either; no method here suspends.
 */
#include "core/common/buf/container.h"

namespace norrix::buf {

Awaitable<IoResult> MultiBufferContainer::Read(std::span<uint8_t> dst) {
  if (mb_.IsEmpty()) {
    ReleaseMulti(mb_);
    co_return IoResult{0, EndOfStream()};
  }
  co_return IoResult{static_cast<size_t>(SplitBytes(mb_, dst)), {}};
}

Awaitable<Result<MultiBuffer>> MultiBufferContainer::ReadMultiBuffer() {
  MultiBuffer out = std::move(mb_);
  // Leaves the held list definitely empty instead of relying on its moved-from state.
  mb_ = MultiBuffer();
  co_return out;
}

Awaitable<IoResult> MultiBufferContainer::Write(std::span<const uint8_t> src) {
  MergeBytes(mb_, src);
  co_return IoResult{src.size(), {}};
}

Awaitable<Error> MultiBufferContainer::WriteMultiBuffer(MultiBuffer mb) {
  MergeMulti(mb_, mb);
  co_return Error();
}

Error MultiBufferContainer::Close() {
  ReleaseMulti(mb_);
  return {};
}

}  // namespace norrix::buf
