// Little-endian byte access and the byte buffer type of the core.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace tolvarine {

// An allocator whose resize() leaves new elements uninitialised: a large
// buffer costs no page faults until it is written, and is written only once.
// From this many bytes a buffer is aligned to huge pages and advised to use
// them: a frame's samples or values (2^19 of four bytes) take one each.
inline constexpr std::size_t kHugeBuffer = std::size_t{2} << 20;
// A buffer of `bytes` (throws std::bad_alloc as operator new does; the
// caller's try_resize catches it), and its release: from kHugeBuffer bytes a
// mapping of its own in huge pages, smaller ones from operator new; either
// kind kept for the thread's next request of the same size where a
// KeptBuffers is open (below).
void* allocate_buffer(std::size_t bytes);
void free_buffer(void* p, std::size_t bytes) noexcept;

// While a KeptBuffers lives on a thread (each worker of a parallel run holds
// one), the buffers of at least kKeptBuffer bytes that the thread frees are
// kept, the most recent kKeptBuffers of them and at most kKeptBytes in all,
// and a request on the thread for exactly as many bytes takes one back:
// frame after frame, a worker writes into memory it has paged in already
// instead of fresh pages, which the kernel must clear. Its end frees what is
// kept, as does an allocation that fails for want of memory, before it
// tries again. Scopes nest; the outermost one's end frees.
inline constexpr std::size_t kKeptBuffer = std::size_t{1} << 18;
inline constexpr std::size_t kKeptBuffers = 16;
inline constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
class KeptBuffers {
 public:
  KeptBuffers() noexcept;
  ~KeptBuffers();
  KeptBuffers(const KeptBuffers&) = delete;
  KeptBuffers& operator=(const KeptBuffers&) = delete;
};
// A kept buffer of exactly `bytes`, or nullptr.
void* take_kept(std::size_t bytes) noexcept;

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  // Buffers of a signal's size are set aside in huge pages where the
  // system offers them (one fault for 2 MiB instead of 512), and large ones
  // a worker freed are taken back: allocate_buffer.
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "buffers come from operator new's alignment");
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_buffer(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_buffer(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

// Resizes without throwing; false when the memory cannot be obtained.
template <typename Vec>
bool try_resize(Vec& v, std::size_t n) noexcept {
  try {
    v.resize(n);
    return true;
  } catch (...) {
    return false;
  }
}

inline std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) | (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  store_le32(p, static_cast<std::uint32_t>(v));
  store_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void store_le_f32(std::uint8_t* p, float v) { store_le32(p, std::bit_cast<std::uint32_t>(v)); }

}  // namespace tolvarine
