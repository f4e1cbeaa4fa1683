/*
 * Decodes git deltas, which rebuild an object from a base object and a list of operations.
 * read_delta_varint reads the two sizes at the front and moves a shared position past them, so the
 * base size must be read before the result size. apply_delta then runs the operations from that
 * position, each appending either a slice of the base or literal bytes from the delta. Any
 * mismatch throws CorruptError.
 */
#include "lib/git/delta.hpp"

#include "lib/git/error.hpp"

namespace rux::git {

std::uint64_t read_delta_varint(std::string_view data, std::size_t& pos) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  while (true) {
    if (pos >= data.size()) throw CorruptError("corrupt delta: truncated size");
    auto byte = static_cast<unsigned char>(data[pos++]);
    // The tenth byte lands at shift 63, where just one bit still fits in 64, so a larger value
    // there is refused.
    if (shift > 63 || (shift > 56 && (byte & 0x7f) >> (64 - shift))) throw CorruptError("corrupt delta: size too large");
    value |= std::uint64_t(byte & 0x7f) << shift;
    shift += 7;
    // A clear high bit ends the number: bytes 0x90 0x01 give 0x10 + (1 << 7) = 144.
    if (!(byte & 0x80)) return value;
  }
}

std::uint64_t delta_result_size(std::string_view delta) {
  std::size_t pos = 0;
  read_delta_varint(delta, pos);
  return read_delta_varint(delta, pos);
}

std::string apply_delta(std::string_view base, std::string_view delta) {
  std::size_t pos = 0;
  std::uint64_t base_size = read_delta_varint(delta, pos);
  std::uint64_t result_size = read_delta_varint(delta, pos);
  if (base_size != base.size()) throw CorruptError("corrupt delta: base size mismatch");
  // Checked before reserve, which requests the declared size up front.
  if (result_size > (std::uint64_t(1) << 40)) throw CorruptError("corrupt delta: result too large");
  std::string out;
  out.reserve(std::size_t(result_size));
  while (pos < delta.size()) {
    auto op = static_cast<unsigned char>(delta[pos++]);
    // The low seven bits tell which offset and size bytes follow; absent ones count as zero. For
    // example, 0x91 0x0A 0x05 copies 5 bytes from offset 10.
    if (op & 0x80) {
      std::uint64_t offset = 0, size = 0;
      for (int i = 0; i < 4; ++i) {
        if (op & (1u << i)) {
          if (pos >= delta.size()) throw CorruptError("corrupt delta: truncated copy");
          offset |= std::uint64_t(static_cast<unsigned char>(delta[pos++])) << (8 * i);
        }
      }
      for (int i = 0; i < 3; ++i) {
        if (op & (0x10u << i)) {
          if (pos >= delta.size()) throw CorruptError("corrupt delta: truncated copy");
          size |= std::uint64_t(static_cast<unsigned char>(delta[pos++])) << (8 * i);
        }
      }
      if (size == 0) size = 0x10000;
      // Testing the offset first keeps the subtraction from wrapping.
      if (offset > base.size() || size > base.size() - offset)
        throw CorruptError("corrupt delta: copy outside the base object");
      // Both append paths check first, so out never outgrows result_size and this difference
      // cannot wrap.
      if (size > result_size - out.size()) throw CorruptError("corrupt delta: result larger than declared");
      out.append(base.data() + offset, std::size_t(size));
    } else if (op != 0) {
      if (op > delta.size() - pos) throw CorruptError("corrupt delta: truncated insert");
      if (op > result_size - out.size()) throw CorruptError("corrupt delta: result larger than declared");
      out.append(delta.data() + pos, op);
      pos += op;
    } else {
      throw CorruptError("corrupt delta: invalid opcode 0");
    }
  }
  if (out.size() != result_size) throw CorruptError("corrupt delta: result size mismatch");
  return out;
}

}  // namespace rux::git
