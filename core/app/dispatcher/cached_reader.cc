/*
 * Puts a buffer in front of a pipe reader: Cache adds to it, and the next ordinary read takes it
 * whole before reads go to the pipe again.
 */
#include "core/app/dispatcher/cached_reader.h"

#include <algorithm>
#include <utility>

namespace norrix::app::dispatcher {

Awaitable<void> CachedReader::Cache(buf::Buffer& probe) {
  Result<buf::MultiBuffer> got = co_await reader_->ReadMultiBufferTimeout(kCacheWait);
  std::lock_guard lock(mu_);
  if (got) buf::MergeMulti(cache_, *got);
  probe.Clear();
  // The probe is refilled from the start of the cache, so reads of 100 and then 50 bytes show 100
  // and then 150. Bytes beyond kSize stay in the cache.
  int32_t n = std::min(cache_.Len(), buf::kSize);
  cache_.Copy(probe.Extend(n));
}

std::optional<buf::MultiBuffer> CachedReader::TakeCache() {
  std::lock_guard lock(mu_);
  if (cache_.IsEmpty()) return std::nullopt;
  // Leaves an empty cache behind, so no byte is handed out twice.
  return std::exchange(cache_, buf::MultiBuffer());
}

Awaitable<Result<buf::MultiBuffer>> CachedReader::ReadMultiBuffer() {
  if (std::optional<buf::MultiBuffer> cached = TakeCache()) co_return std::move(*cached);
  Result<buf::MultiBuffer> r = co_await reader_->ReadMultiBuffer();
  co_return r;
}

Awaitable<Result<buf::MultiBuffer>> CachedReader::ReadMultiBufferTimeout(
    std::chrono::nanoseconds timeout) {
  if (std::optional<buf::MultiBuffer> cached = TakeCache()) co_return std::move(*cached);
  Result<buf::MultiBuffer> r = co_await reader_->ReadMultiBufferTimeout(timeout);
  co_return r;
}

void CachedReader::CloseError() {
  {
    std::lock_guard lock(mu_);
    buf::ReleaseMulti(cache_);
  }
  reader_->CloseError();
}

}  // namespace norrix::app::dispatcher
