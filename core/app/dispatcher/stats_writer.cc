/*
 * Adds each write's length to the counter before passing the write on, and remembers what an
 * immediate write left over so that it is not added twice.
 */
#include "core/app/dispatcher/stats_writer.h"

#include <algorithm>

namespace norrix::app::dispatcher {

Awaitable<Error> SizeStatWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  const int64_t len = mb.Len();
  // The rest of an immediate write was counted with it.
  int64_t ahead = counted_ahead_.load();
  int64_t counted = 0;
  // With 2 bytes counted ahead, a 2-byte rest adds 0. A failed exchange reloads ahead, so the
  // minimum is taken again.
  do {
    counted = std::min(ahead, len);
  } while (counted > 0 && !counted_ahead_.compare_exchange_weak(ahead, ahead - counted));
  counter_->Add(len - counted);
  Error err = co_await writer_->WriteMultiBuffer(std::move(mb));
  co_return err;
}

std::optional<Error> SizeStatWriter::TryWriteMultiBuffer(buf::MultiBuffer& mb) {
  counter_->Add(mb.Len());
  std::optional<Error> wrote = writer_->TryWriteMultiBuffer(mb);
  if (!wrote) counted_ahead_.fetch_add(mb.Len());
  return wrote;
}

}  // namespace norrix::app::dispatcher
