// Tolvarine for C++17 and later: the C API (tolvarine.h) with vectors in and
// out and errors as values. Header-only over the same library.
//
//     tolv::Options o;
//     o.tolerance(0.01);
//     auto stream = tolv::compress(samples, o);       // tolv::Result<std::vector<unsigned char>>
//     if (!stream) std::cerr << stream.error() << '\n';
//     auto back = tolv::decompress(stream.value());   // tolv::Result<std::vector<float>>
#ifndef TOLVARINE_TOLVARINE_HPP
#define TOLVARINE_TOLVARINE_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include "tolvarine.h"

namespace tolv {

// A value, or the library's error code and its text.
template <typename T>
class Result {
 public:
  // Explicit, so a plain T never turns into a successful Result unnoticed; code_ keeps its 0.
  explicit Result(T value) : value_(std::move(value)) {}
  // The code must be nonzero, since 0 reads as success. T needs a default constructor, because a
  // failure still holds an empty T.
  static Result failure(std::size_t code) {
    Result r{T{}};
    r.code_ = code;
    return r;
  }
  explicit operator bool() const { return code_ == 0; }
  // Does not check for failure: after an error this is the default T, an empty vector for the
  // calls below, so test the Result first.
  const T& value() const& { return value_; }
  // Chosen on a temporary or moved Result, so compress(x).value() moves the vector out instead of
  // copying it. Store it in an object: a reference would outlive the Result it points into.
  T&& value() && { return std::move(value_); }
  std::size_t code() const { return code_; }
  const char* error() const { return code_ ? tolv_error_name(code_) : ""; }

 private:
  T value_;
  std::size_t code_ = 0;
};

// The options of tolv_options, with the defaults of tolv_options_init.
class Options {
 public:
  // Fills o_, which has no initializer of its own, before a setter can change single fields.
  Options() { tolv_options_init(&o_); }
  // The comma assigns first and then yields *this, so setters chain. Values are stored here
  // without a check.
  Options& tolerance(double v) { return o_.tolerance = v, *this; }
  Options& rms_tolerance(double v) { return o_.rms_tolerance = v, *this; }
  Options& mode(tolv_mode v) { return o_.mode = v, *this; }
  Options& method(tolv_method v) { return o_.method = v, *this; }
  Options& version(int v) { return o_.version = v, *this; }
  Options& scale(int v) { return o_.scale = v, *this; }
  Options& frame_size(std::size_t v) { return o_.frame_size = v, *this; }
  Options& threads(unsigned v) { return o_.threads = v, *this; }
  Options& sample_rate(double v) { return o_.sample_rate = v, *this; }
  // Points into this object, so it is valid only while the Options lives.
  const tolv_options* get() const { return &o_; }

 private:
  tolv_options o_;
};

namespace detail {
template <typename Sample, typename Compress>
Result<std::vector<unsigned char>> compress(const Sample* data, std::size_t n, const Options& o, Compress&& call) {
  std::vector<unsigned char> out(tolv_compress_bound(n));
  // One size_t carries either the byte count or an error code, so it must be tested before it is
  // used as a size.
  const std::size_t size = call(out.data(), out.size(), data, n, o.get());
  if (tolv_is_error(size)) return Result<std::vector<unsigned char>>::failure(size);
  // Drops the unused tail: with room for 4000 bytes and 900 written, 900 remain.
  out.resize(size);
  out.shrink_to_fit();
  return Result<std::vector<unsigned char>>(std::move(out));
}

template <typename Sample, typename Decompress>
Result<std::vector<Sample>> decompress(const void* data, std::size_t size, Decompress&& call) {
  // Read from the stream before allocating, so an error here returns without creating the output.
  const std::size_t count = tolv_decompressed_size(data, size);
  if (tolv_is_error(count)) return Result<std::vector<Sample>>::failure(count);
  // Counted in samples, not bytes, as is the capacity passed to the call.
  std::vector<Sample> out(count);
  const std::size_t got = call(out.data(), out.size(), data, size);
  if (tolv_is_error(got)) return Result<std::vector<Sample>>::failure(got);
  return Result<std::vector<Sample>>(std::move(out));
}
}  // namespace detail

inline Result<std::vector<unsigned char>> compress(const float* data, std::size_t n, const Options& o = {}) {
  return detail::compress(data, n, o, tolv_compress);
}
inline Result<std::vector<unsigned char>> compress(const double* data, std::size_t n, const Options& o = {}) {
  return detail::compress(data, n, o, tolv_compress_f64);
}
inline Result<std::vector<unsigned char>> compress(const std::vector<float>& data, const Options& o = {}) {
  return compress(data.data(), data.size(), o);
}
inline Result<std::vector<unsigned char>> compress(const std::vector<double>& data, const Options& o = {}) {
  return compress(data.data(), data.size(), o);
}

// The samples of a stream (all channels, one after the other).
inline Result<std::vector<float>> decompress(const void* data, std::size_t size) {
  return detail::decompress<float>(data, size, tolv_decompress);
}
inline Result<std::vector<float>> decompress(const std::vector<unsigned char>& stream) {
  return decompress(stream.data(), stream.size());
}
// Needs its own name: its parameters match those of decompress, and C++ cannot overload on return
// type alone.
inline Result<std::vector<double>> decompress_f64(const void* data, std::size_t size) {
  return detail::decompress<double>(data, size, tolv_decompress_f64);
}
inline Result<std::vector<double>> decompress_f64(const std::vector<unsigned char>& stream) {
  return decompress_f64(stream.data(), stream.size());
}

}  // namespace tolv

#endif  // TOLVARINE_TOLVARINE_HPP
