#include "core/common/bytespool/pool.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORRIX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NORRIX_ASAN 1
#endif
#ifdef NORRIX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace norrix::bytespool {
namespace {

// Idle blocks kept per class: a per-thread cache in front of a bounded shared list. The bounds
// keep the idle memory of a busy process to a few MiB (the product runs on small routers). The
// smallest class caches a few vectored socket reads' worth per thread (one read takes up to 64
// buffers): with less, every read and every write of a busy relay went to the shared list, whose
// lock the loop threads then fought over (measured: about a tenth more CPU per relayed byte over
// 16 connections).
constexpr std::array<size_t, 4> kLocalIdle = {256, 8, 2, 1};
constexpr std::array<size_t, 4> kSharedIdle = {1024, 128, 32, 8};

// An idle block is poisoned under AddressSanitizer so that a use after release is reported.
void Poison(Slice& s) {
#ifdef NORRIX_ASAN
  ASAN_POISON_MEMORY_REGION(s.data(), s.capacity());
#else
  (void)s;
#endif
}
void Unpoison(Slice& s) {
#ifdef NORRIX_ASAN
  ASAN_UNPOISON_MEMORY_REGION(s.data(), s.capacity());
#else
  (void)s;
#endif
}

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Slice::Slice(size_t size) : data_(new uint8_t[size == 0 ? 1 : size]()), size_(size), cap_(size) {}

Slice::Slice(Slice&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)) {}

Slice& Slice::operator=(Slice&& o) noexcept {
  if (this != &o) {
    delete[] data_;
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

Slice::~Slice() { delete[] data_; }

void Slice::Resize(size_t n) {
  if (n > cap_) Fatal("bytespool: slice resized beyond its capacity");
  size_ = n;
}

struct Pool::Shared {
  std::mutex mu;
  std::vector<Slice> idle;
  size_t max_idle = 0;
};

namespace {

// The calling thread's caches, one per class. At thread exit they go back to the shared lists
// (the pools themselves are never destroyed).
struct LocalCaches {
  std::array<std::vector<Slice>, 4> lists;
  std::array<Pool*, 4> owners{};
  ~LocalCaches() {
    for (size_t i = 0; i < lists.size(); ++i) {
      if (owners[i] == nullptr) continue;
      for (auto& s : lists[i]) {
        Unpoison(s);
        owners[i]->Put(std::move(s));
      }
      lists[i].clear();
    }
  }
};

thread_local LocalCaches* tls_caches = nullptr;
thread_local bool tls_exiting = false;

struct LocalOwner {
  LocalCaches caches;
  ~LocalOwner() {
    tls_exiting = true;
    tls_caches = nullptr;
  }
};

LocalCaches* Local() {
  if (tls_caches == nullptr && !tls_exiting) {
    thread_local LocalOwner owner;
    tls_caches = &owner.caches;
  }
  return tls_caches;
}

int ClassIndex(int32_t size) {
  for (size_t i = 0; i < kClassSizes.size(); ++i) {
    if (kClassSizes[i] == size) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Pool::Pool(int32_t size, size_t max_idle)
    : size_(size), index_(ClassIndex(size)), shared_(std::make_unique<Shared>()) {
  shared_->max_idle = max_idle;
}

Slice Pool::Get() {
  LocalCaches* local = index_ >= 0 ? Local() : nullptr;
  if (local != nullptr) {
    auto& list = local->lists[index_];
    if (list.empty()) {
      // Refill half of the local cache in one go, so the shared lock is taken rarely.
      size_t want = std::max<size_t>(1, kLocalIdle[index_] / 2);
      std::lock_guard lock(shared_->mu);
      while (want-- > 0 && !shared_->idle.empty()) {
        list.push_back(std::move(shared_->idle.back()));
        shared_->idle.pop_back();
      }
    }
    if (!list.empty()) {
      Slice s = std::move(list.back());
      list.pop_back();
      Unpoison(s);
      s.size_ = s.cap_;
      return s;
    }
  } else {
    std::unique_lock lock(shared_->mu);
    if (!shared_->idle.empty()) {
      Slice s = std::move(shared_->idle.back());
      shared_->idle.pop_back();
      lock.unlock();
      Unpoison(s);
      s.size_ = s.cap_;
      return s;
    }
  }
  return Slice(static_cast<size_t>(size_));
}

void Pool::Put(Slice s) {
  if (s.IsNull()) return;
  s.size_ = s.cap_;
  Poison(s);
  LocalCaches* local = index_ >= 0 ? Local() : nullptr;
  if (local != nullptr) {
    local->owners[index_] = this;
    auto& list = local->lists[index_];
    if (list.size() < kLocalIdle[index_]) {
      list.push_back(std::move(s));
      return;
    }
    // The local cache is full: move half of it (and this block) to the shared list.
    std::vector<Slice> dropped;
    {
      std::lock_guard lock(shared_->mu);
      size_t move = std::max<size_t>(1, list.size() / 2);
      while (move-- > 0) {
        if (shared_->idle.size() < shared_->max_idle) {
          shared_->idle.push_back(std::move(list.back()));
        } else {
          dropped.push_back(std::move(list.back()));
        }
        list.pop_back();
      }
    }
    list.push_back(std::move(s));
    for (auto& d : dropped) Unpoison(d);
    return;
  }
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->idle.size() < shared_->max_idle) {
      shared_->idle.push_back(std::move(s));
      return;
    }
  }
  Unpoison(s);  // dropped: freed with s
}

namespace {

std::array<Pool*, 4>& Pools() {
  // Never destroyed: blocks may be released by threads still running at exit.
  static std::array<Pool*, 4>* pools = [] {
    auto* p = new std::array<Pool*, 4>();
    for (size_t i = 0; i < kClassSizes.size(); ++i) {
      (*p)[i] = new Pool(kClassSizes[i], kSharedIdle[i]);
    }
    return p;
  }();
  return *pools;
}

}  // namespace

Pool* GetPool(int32_t size) {
  for (size_t i = 0; i < kClassSizes.size(); ++i) {
    if (kClassSizes[i] >= size) return Pools()[i];
  }
  return nullptr;
}

Slice Alloc(int32_t size) {
  if (Pool* p = GetPool(size)) return p->Get();
  return Slice(static_cast<size_t>(size));
}

void Free(Slice s) {
  if (s.IsNull()) return;
  size_t cap = s.capacity();
  for (size_t i = kClassSizes.size(); i-- > 0;) {
    if (static_cast<size_t>(kClassSizes[i]) <= cap) {
      Pools()[i]->Put(std::move(s));
      return;
    }
  }
  // Smaller than every class: dropped.
}

}  // namespace norrix::bytespool
