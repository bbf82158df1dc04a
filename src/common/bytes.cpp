// Buffers of a signal's size: each its own mapping in huge pages (Linux), so
// that it costs one fault per 2 MiB and goes back to the system when freed,
// whatever malloc's own thresholds would do with it; and the buffers a
// worker keeps from one job to the next.
#include "src/common/bytes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tolvarine {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::size_t whole_pages(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

#if defined(__linux__)
// A mapping of its own for each: huge pages, and back to the system when freed.
void* allocate_huge(std::size_t bytes) {
  const std::size_t size = whole_pages(bytes);
  if (size < bytes || size + kHugePage < size) throw std::bad_alloc();
  // A huge page more than needed, and the slack on either side of the
  // aligned part given back.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) (void)munmap(raw, aligned - start);
  const std::size_t after = start + size + kHugePage - (aligned + size);
  if (after > 0) (void)munmap(reinterpret_cast<void*>(aligned + size), after);
#if defined(MADV_HUGEPAGE)
  // Advice only: where huge pages are not offered it changes nothing.
  (void)madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void free_huge(void* p, std::size_t bytes) noexcept { (void)munmap(p, whole_pages(bytes)); }
#else
void* allocate_huge(std::size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, bytes) != 0 || p == nullptr) throw std::bad_alloc();
  return p;
}

void free_huge(void* p, std::size_t) noexcept { std::free(p); }
#endif

struct Kept {
  void* p;
  std::size_t bytes;
};
// This thread's kept buffers, oldest first, and its open scopes.
struct KeptOnThread {
  std::array<Kept, kKeptBuffers> buffers{};
  std::size_t count = 0, bytes = 0;
  unsigned scopes = 0;
};
thread_local KeptOnThread kept;

// A buffer as it is made and released, keeping left aside.
void* fresh_buffer(std::size_t bytes) {
  if (bytes >= kHugeBuffer) return allocate_huge(bytes);
  return ::operator new(bytes);
}
void release_buffer(void* p, std::size_t bytes) noexcept {
  if (bytes >= kHugeBuffer) return free_huge(p, bytes);
  ::operator delete(p, bytes);
}

void forget(std::size_t i) noexcept {
  kept.bytes -= kept.buffers[i].bytes;
  std::copy(kept.buffers.begin() + static_cast<std::ptrdiff_t>(i + 1),
            kept.buffers.begin() + static_cast<std::ptrdiff_t>(kept.count),
            kept.buffers.begin() + static_cast<std::ptrdiff_t>(i));
  --kept.count;
}

void drop_oldest() noexcept {
  release_buffer(kept.buffers[0].p, kept.buffers[0].bytes);
  forget(0);
}

bool keep_freed(void* p, std::size_t bytes) noexcept {
  if (kept.scopes == 0 || bytes < kKeptBuffer || bytes > kKeptBytes) return false;
  while (kept.count == kKeptBuffers || kept.bytes + bytes > kKeptBytes) drop_oldest();
  kept.buffers[kept.count++] = Kept{p, bytes};
  kept.bytes += bytes;
  return true;
}

bool release_kept() noexcept {
  const bool any = kept.count > 0;
  while (kept.count > 0) drop_oldest();
  return any;
}

}  // namespace

KeptBuffers::KeptBuffers() noexcept { ++kept.scopes; }

KeptBuffers::~KeptBuffers() {
  if (--kept.scopes == 0) release_kept();
}

void* take_kept(std::size_t bytes) noexcept {
  for (std::size_t i = kept.count; i-- > 0;) {
    if (kept.buffers[i].bytes != bytes) continue;
    void* p = kept.buffers[i].p;
    forget(i);
    return p;
  }
  return nullptr;
}

void* allocate_buffer(std::size_t bytes) {
  if (bytes >= kKeptBuffer)
    if (void* p = take_kept(bytes)) return p;
  try {
    return fresh_buffer(bytes);
  } catch (const std::bad_alloc&) {
    if (!release_kept()) throw;
    return fresh_buffer(bytes);
  }
}

void free_buffer(void* p, std::size_t bytes) noexcept {
  if (!keep_freed(p, bytes)) release_buffer(p, bytes);
}

}  // namespace tolvarine
