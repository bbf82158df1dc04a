// What the C API's files share: error codes from the core's errors, the
// options' checks and the dispatch on a sample type's code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "include/tolvarine/tolvarine.h"
#include "src/common/error.hpp"
#include "src/common/samples.hpp"
#include "src/v2/frames.hpp"

namespace tolvarine::capi {

// Codes from the top of size_t down: -1, -2, ... (enum tolv_error_code).
constexpr std::size_t error(tolv_error_code code) { return static_cast<std::size_t>(0) - code; }
std::size_t error(const TolvarineError& e);

inline unsigned threads_of(unsigned asked) {
  return asked ? asked : std::max(1u, std::thread::hardware_concurrency());
}

// Whether the options hold values the encoder takes.
bool valid(const tolv_options& o);

// How the options code each block: their bounds, mode, method and scale.
BlockCoding coding_of(const tolv_options& o);

// call(T*) for a sample type's code (enum tolv_type: the stream's source
// codes); TOLV_ERROR_ARGUMENT for an unknown one.
template <typename Call>
std::size_t with_type(int type, Call&& call) {
  if (type < 0 || type > 255) return error(TOLV_ERROR_ARGUMENT);
  return with_source_type(static_cast<std::uint8_t>(type), call, [] { return error(TOLV_ERROR_ARGUMENT); });
}

// A window checked against a stream's facts, its channels listed.
struct Window {
  std::size_t start = 0, stop = 0;
  std::vector<std::size_t> channels;
  int layout = TOLV_PLANAR;
  unsigned threads = 1;
  std::size_t count() const { return (stop - start) * channels.size(); }
};

// 0, or TOLV_ERROR_ARGUMENT for a window outside the stream and
// TOLV_ERROR_SAMPLE_CAP for one over its cap. NULL: the whole stream.
std::size_t resolve(const tolv_window* window, const StreamInfo& info, Window& out);

// Decodes a resolved window of a version-2 stream into dst (cap samples of
// `type`): from `bytes`, the whole stream, or with `layout` the bytes of a
// framed stream from offset `base`. The count written, or an error code.
std::size_t decode_window(void* dst, std::size_t cap, int type, const Window& w, const FrameLayout* layout,
                          std::span<const std::uint8_t> bytes, std::uint64_t base);

// The facts every reader gives, from a stream's header and index.
void fill_info(const StreamInfo& s, tolv_info& out);

}  // namespace tolvarine::capi
