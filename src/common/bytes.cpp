#include "src/common/bytes.hpp"

#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tolvarine {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}

void* allocate_huge(std::size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, bytes) != 0 || p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: where huge pages are not offered it changes nothing.
  (void)madvise(p, (bytes + kHugePage - 1) / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return p;
}

void deallocate_huge(void* p) noexcept { std::free(p); }

}  // namespace tolvarine
