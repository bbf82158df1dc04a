// The HDF5 filter: chunks of floats or integers coded as version-2 streams,
// each lane along the chunk's fastest axis a channel with its own range.
//
// cd_values, as tolvarine.hdf5.filter_options writes them: [0] 1 (this
// layout), [1] mode (0 small, 1 fast), [2, 3] the max error and [4, 5] the
// RMS error as the low and high halves of a binary64 (negative: none); at
// dataset creation the filter adds [6] the sample type (4 float32, 8 float64,
// as the element size; integers as 256 + their source code), [7] the chunk's
// length along its fastest axis and [8] the chunk's element count. A chunk
// decodes only from a stream of exactly the chunk's channels and samples;
// datasets made before [8] was recorded are checked against [7] alone.
//
// The plugin calls the HDF5 library that loaded it, found from the address
// it is called from: a plugin linked against one HDF5 would reach another
// library's state inside Python packages that bundle their own. It needs no
// HDF5 headers (filter_interface.hpp declares what it uses).
#include <dlfcn.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "src/common/format.hpp"
#include "src/common/samples.hpp"
#include "src/v2/frames.hpp"
#include "hdf5/filter_interface.hpp"
#include "src/v2/stream_header.hpp"

namespace {

using namespace tolvarine::hdf5;

constexpr H5Z_filter_t kFilterId = 400;  // in the range HDF5 keeps for testing
constexpr unsigned kLayout = 1;
constexpr std::size_t kUserValues = 6, kLaneValues = 8, kAllValues = 9;
constexpr unsigned kIntegerSample = 256;  // cd_values[6] of an integer dataset: this + its source code

// The HDF5 library the plugin was called from, and the functions it needs.
struct Hdf5 {
  void* library = nullptr;
  template <typename F>
  F get(const char* name) const {
    return library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
  }
  explicit Hdf5(void* caller) {
    Dl_info info;
    if (dladdr(caller, &info) && info.dli_fname) library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }
  ~Hdf5() {
    if (library) dlclose(library);
  }
  Hdf5(const Hdf5&) = delete;
  Hdf5& operator=(const Hdf5&) = delete;
};

// Puts why a chunk was refused on HDF5's error stack, beneath the failure
// HDF5 reports for the filter, where HDF5 keeps what a filter pushes (1.10
// and 1.12 do, and so h5dump --enable-error-stack and C programs see it;
// HDF5 2.0 drops what its callbacks push, and says only that the filter failed).
void refuse(const Hdf5& h5, const std::string& why) {
  using Push = herr_t (*)(hid_t, const char*, const char*, unsigned, hid_t, hid_t, hid_t, const char*, ...);
  const auto push = h5.get<Push>("H5Epush2");
  const auto error_class = h5.get<const hid_t*>("H5E_ERR_CLS_g");
  const auto major = h5.get<const hid_t*>("H5E_PLINE_g");
  const auto minor = h5.get<const hid_t*>("H5E_CANTFILTER_g");
  if (!push || !error_class || !major || !minor) return;
  const std::string text = "tolvarine: " + why;
  push(0 /* H5E_DEFAULT */, "hdf5/plugin.cpp", "tolvarine filter", __LINE__, *error_class, *major, *minor, "%s", text.c_str());
}

double bound_of(const unsigned* cd, std::size_t at) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(cd[at]) | static_cast<std::uint64_t>(cd[at + 1]) << 32);
}

[[gnu::noinline]] herr_t set_local(hid_t dcpl, hid_t type, hid_t) {
  const Hdf5 h5(__builtin_return_address(0));
  const auto get_class = h5.get<H5T_class_t (*)(hid_t)>("H5Tget_class");
  const auto get_size = h5.get<size_t (*)(hid_t)>("H5Tget_size");
  const auto get_sign = h5.get<H5T_sign_t (*)(hid_t)>("H5Tget_sign");
  const auto get_chunk = h5.get<int (*)(hid_t, int, hsize_t*)>("H5Pget_chunk");
  const auto get_filter =
      h5.get<herr_t (*)(hid_t, H5Z_filter_t, unsigned*, size_t*, unsigned*, size_t, char*, unsigned*)>(
          "H5Pget_filter_by_id2");
  const auto modify = h5.get<herr_t (*)(hid_t, H5Z_filter_t, unsigned, size_t, const unsigned*)>("H5Pmodify_filter");
  if (!get_class || !get_size || !get_sign || !get_chunk || !get_filter || !modify) return -1;
  const std::size_t size = get_size(type);
  unsigned sample = 0;
  if (get_class(type) == H5T_FLOAT && (size == 4 || size == 8)) {
    sample = static_cast<unsigned>(size);
  } else if (get_class(type) == H5T_INTEGER) {
    const std::uint8_t source = tolvarine::integer_source(size, get_sign(type) != H5T_SGN_2);
    if (source == 0) return -1;  // uint64 and odd widths: no stream records them
    sample = kIntegerSample + source;
  } else {
    return -1;
  }
  hsize_t dims[kMaxRank];
  const int rank = get_chunk(dcpl, kMaxRank, dims);
  unsigned flags = 0;
  std::size_t count = kAllValues;
  unsigned cd[kAllValues] = {};
  if (rank < 1 || get_filter(dcpl, kFilterId, &flags, &count, cd, 0, nullptr, nullptr) < 0) return -1;
  if (count < kUserValues || cd[0] != kLayout) return -1;
  cd[6] = sample;
  cd[7] = dims[rank - 1] <= 0xFFFFFFFFu ? static_cast<unsigned>(dims[rank - 1]) : 0;
  hsize_t elements = 1;
  for (int d = 0; d < rank; ++d) elements *= dims[d];
  if (elements == 0 || elements > 0xFFFFFFFFu) return -1;  // HDF5 keeps chunks under 4 GiB
  cd[8] = static_cast<unsigned>(elements);
  return modify(dcpl, kFilterId, flags, kAllValues, cd);
}

// Replaces *buf with `bytes` in memory HDF5 can free.
[[gnu::noinline]] std::size_t hand_over(const Hdf5& h5, std::span<const std::uint8_t> bytes, std::size_t* buf_size,
                                        void** buf) {
  const auto allocate = h5.get<void* (*)(size_t, hbool_t)>("H5allocate_memory");
  const auto release = h5.get<herr_t (*)(void*)>("H5free_memory");
  void* out = allocate ? allocate(bytes.size(), 0) : std::malloc(bytes.size());
  if (!out) return 0;
  std::memcpy(out, bytes.data(), bytes.size());
  if (release) {
    release(*buf);
  } else {
    std::free(*buf);
  }
  *buf = out;
  *buf_size = bytes.size();
  return bytes.size();
}

// The channels a chunk of n samples is coded as: its lanes along the fastest
// axis, or one channel when they are too many (or the lane is unknown).
std::size_t channels_of(std::size_t n, std::size_t lane) {
  return lane > 0 && n % lane == 0 && n / lane <= tolvarine::kMaxChannels ? n / lane : 1;
}

// Whether a stream's shape is the one the chunk was coded as. Without the
// chunk's element count (datasets made by the first filter) only what the
// lane length implies can be checked.
bool fits_chunk(const tolvarine::StreamInfo& info, std::size_t cd_count, const unsigned cd[]) {
  const std::size_t lane = cd[7];
  if (cd_count >= kAllValues) {
    const std::size_t n = cd[8];
    const std::size_t channels = channels_of(n, lane);
    return info.channels == channels && info.samples == n / channels;
  }
  if (lane == 0) return info.channels == 1;
  if (info.samples == lane) return info.channels == channels_of(info.channels * lane, lane);
  return info.channels == 1 && info.samples % lane == 0 && info.samples / lane > tolvarine::kMaxChannels;
}

template <typename T>
std::size_t encode(const Hdf5& h5, const unsigned* cd, std::size_t nbytes, std::size_t* buf_size, void** buf) {
  const std::size_t n = nbytes / sizeof(T);
  if (n == 0 || n * sizeof(T) != nbytes) return 0;
  const std::size_t channels = channels_of(n, cd[7]);
  tolvarine::BlockCoding coding;
  const double tolerance = bound_of(cd, 2), rms = bound_of(cd, 4);
  if (tolerance >= 0) coding.tolerance = {tolerance};
  if (rms >= 0) coding.rms_tolerance = {rms};
  coding.mode = cd[1] == 1 ? tolvarine::BoundMode::Fast : tolvarine::BoundMode::Small;
  // HDF5's buffers come from its allocator, aligned for any sample type.
  const auto stream = tolvarine::compress_frames(std::span<const T>(static_cast<const T*>(*buf), n), channels, coding, {});
  if (!stream) return 0;
  return hand_over(h5, *stream, buf_size, buf);
}

template <typename T>
std::size_t decode(const Hdf5& h5, std::size_t cd_count, const unsigned cd[], std::size_t nbytes,
                   std::size_t* buf_size, void** buf) {
  const std::span<const std::uint8_t> stream(static_cast<const std::uint8_t*>(*buf), nbytes);
  const auto info = tolvarine::stream_info(stream);
  if (!info) return refuse(h5, info.error().to_string()), 0;
  if (info->source != tolvarine::kSourceOf<T>) return refuse(h5, "the chunk's stream holds another sample type"), 0;
  // HDF5 takes whatever size a filter returns: a stream of another shape
  // would leave part of the chunk as whatever the buffer held. Checked from
  // the stream's header and index, before anything is set aside for it.
  auto shape = [&] { return std::to_string(info->channels) + " x " + std::to_string(info->samples) + " samples"; };
  if (!fits_chunk(*info, cd_count, cd))
    return refuse(h5, "the chunk's stream holds " + shape() + ", which is not the chunk's shape"), 0;
  // HDF5 keeps a chunk under 4 GiB: a stream that declares more is no chunk's.
  if (info->samples > (std::uint64_t{1} << 32) / sizeof(T) / info->channels)
    return refuse(h5, "the chunk's stream holds " + shape() + ", more than a chunk can"), 0;
  std::vector<T, tolvarine::DefaultInitAllocator<T>> out;
  if (!tolvarine::try_resize(out, info->channels * info->samples))
    return refuse(h5, "no memory for the chunk's " + shape()), 0;
  if (const auto r = tolvarine::decompress_window(stream, 0, info->samples, {}, std::span<T>(out), 1); !r)
    return refuse(h5, r.error().to_string()), 0;
  return hand_over(h5, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()),
                                                     out.size() * sizeof(T)),
                   buf_size, buf);
}

[[gnu::noinline]] std::size_t filter(unsigned flags, std::size_t cd_count, const unsigned cd[], std::size_t nbytes,
                                     std::size_t* buf_size, void** buf) {
  const Hdf5 h5(__builtin_return_address(0));
  if (cd_count < kLaneValues || cd[0] != kLayout) return 0;
  using namespace tolvarine;
  const std::uint8_t source = cd[6] == 4 ? kSourceFloat32 : cd[6] == 8 ? kSourceFloat64
                              : cd[6] > kIntegerSample && is_integer_source(static_cast<std::uint8_t>(cd[6] - kIntegerSample))
                                  ? static_cast<std::uint8_t>(cd[6] - kIntegerSample)
                                  : 0;
  if (source == 0) return 0;
  try {
    auto run = [&]<typename T>(T*) {
      return flags & kFlagReverse ? decode<T>(h5, cd_count, cd, nbytes, buf_size, buf)
                                      : encode<T>(h5, cd, nbytes, buf_size, buf);
    };
    return with_source_type(source, run, [] { return std::size_t{0}; });
  } catch (...) {
    return 0;  // out of memory: HDF5 reports the filter's failure
  }
}

const H5Z_class2_t kFilter = {
    kClassVersion, kFilterId, 1, 1, "tolvarine", nullptr, set_local, filter,
};

}  // namespace

extern "C" {
[[gnu::visibility("default")]] tolvarine::hdf5::H5PL_type_t H5PLget_plugin_type(void) {
  return tolvarine::hdf5::H5PL_TYPE_FILTER;
}
[[gnu::visibility("default")]] const void* H5PLget_plugin_info(void) { return &kFilter; }
}
