#include "src/v1/entropy.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "src/v1/arans.hpp"
#include "src/common/format.hpp"

namespace tolvarine {
namespace {

std::string deflate_failure(const z_stream& zs, int code) {
  if (zs.msg) return zs.msg;
  return "deflate failed with zlib code " + std::to_string(code);
}

// One raw DEFLATE stream at level 6, appended to `out`.
Result<void> deflate_payload(std::span<const std::uint8_t> input, ByteBuffer& out) {
  z_stream zs{};
  int rc = deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    if (rc == Z_MEM_ERROR) return std::unexpected(TolvarineError::out_of_memory(input.size()));
    return std::unexpected(TolvarineError::io(deflate_failure(zs, rc)));
  }
  const std::size_t chunk = std::size_t{1} << 30;
  std::size_t consumed = 0;
  std::size_t size = out.size();
  if (!try_resize(out, size + std::max<std::size_t>(input.size() / 4, 4096))) {
    deflateEnd(&zs);
    return std::unexpected(TolvarineError::out_of_memory(input.size()));
  }
  for (;;) {
    if (zs.avail_in == 0 && consumed < input.size()) {
      const std::size_t take = std::min(chunk, input.size() - consumed);
      zs.next_in = const_cast<Bytef*>(input.data() + consumed);
      zs.avail_in = static_cast<uInt>(take);
      consumed += take;
    }
    const int flush = consumed == input.size() ? Z_FINISH : Z_NO_FLUSH;
    if (size == out.size() && !try_resize(out, out.size() * 2)) {
      deflateEnd(&zs);
      return std::unexpected(TolvarineError::out_of_memory(input.size()));
    }
    const std::size_t room = std::min(chunk, out.size() - size);
    zs.next_out = out.data() + size;
    zs.avail_out = static_cast<uInt>(room);
    rc = deflate(&zs, flush);
    size += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string text = deflate_failure(zs, rc);
      deflateEnd(&zs);
      return std::unexpected(TolvarineError::io(std::move(text)));
    }
  }
  deflateEnd(&zs);
  out.resize(size);
  return {};
}

// Inflates one raw DEFLATE stream until `keep` bytes are out or the stream
// ends, whichever comes first. What follows the bytes a signal needs is never
// inflated: a payload that would inflate to far more than the header's signal
// costs no more than the signal, and damage after the needed bytes is not
// looked at. A stream that breaks or ends early is corrupt.
Result<ByteBuffer> inflate_payload(std::span<const std::uint8_t> payload, std::size_t keep) {
  z_stream zs{};
  const int init = inflateInit2(&zs, -15);
  if (init == Z_MEM_ERROR) return std::unexpected(TolvarineError::out_of_memory(payload.size()));
  if (init != Z_OK) return std::unexpected(failed("corrupt deflate stream"));
  ByteBuffer kept;
  zs.next_in = const_cast<Bytef*>(payload.data());
  zs.avail_in = static_cast<uInt>(payload.size());  // payload_len is 32-bit
  std::size_t size = 0;
  while (size < keep) {
    if (size == kept.size()) {
      const std::size_t grow = std::min(keep, std::max<std::size_t>(2 * kept.size(), 1 << 16));
      if (!try_resize(kept, grow)) {
        inflateEnd(&zs);
        return std::unexpected(TolvarineError::out_of_memory(grow));
      }
    }
    const std::size_t room = std::min<std::size_t>(kept.size() - size, 1u << 30);
    zs.next_out = kept.data() + size;
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    size += room - zs.avail_out;
    // Bytes out are decoded bytes: once there are enough, an error the
    // inflater met beyond them (it may read on into the next block header) is
    // no concern of this signal.
    if (rc == Z_STREAM_END || size == keep) break;
    if (rc == Z_OK) continue;
    inflateEnd(&zs);
    if (rc == Z_MEM_ERROR) return std::unexpected(TolvarineError::out_of_memory(payload.size()));
    // Z_BUF_ERROR with output room left means the payload ended early.
    return std::unexpected(failed("corrupt deflate stream"));
  }
  inflateEnd(&zs);
  kept.resize(size);
  return kept;
}

}  // namespace

Result<void> encode_payload(PayloadCoder coder, std::span<const std::uint8_t> coefficients,
                            ByteBuffer& out, unsigned threads, int context_width) {
  if (coder == PayloadCoder::Deflate) return deflate_payload(coefficients, out);
  auto payload = encode_stream(coefficients, threads, context_width);
  if (!payload) return std::unexpected(TolvarineError::out_of_memory(coefficients.size()));
  const std::size_t at = out.size();
  if (!try_resize(out, at + payload->size()))
    return std::unexpected(TolvarineError::out_of_memory(payload->size()));
  std::copy(payload->begin(), payload->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

Result<CoefficientBytes> decode_payload(PayloadCoder coder, std::span<const std::uint8_t> payload,
                                        std::size_t needed, unsigned threads) {
  CoefficientBytes out;
  if (coder == PayloadCoder::Arans) {
    auto decoded = decode_stream_values(payload, needed, threads);
    if (!decoded) return std::unexpected(failed(std::string(to_string(decoded.error()))));
    out.kept = decoded->values;
    out.plane1 = decoded->plane1;
    out.stride = decoded->stride;
    out.bytes = std::move(decoded->bytes);
    return out;
  }
  auto inflated = inflate_payload(payload, 2 * needed);
  if (!inflated) return std::unexpected(inflated.error());
  out.bytes = std::move(*inflated);
  out.kept = out.bytes.size() / 2;
  return out;
}

}  // namespace tolvarine
