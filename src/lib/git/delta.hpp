#pragma once
// Git's delta format (pack entries of type OFS_DELTA and REF_DELTA): a
// varint base size, a varint result size, then copy and insert operations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rux::git {

/// Little-endian base-128 size varint as deltas use it. Advances `pos`;
/// throws CorruptError on truncation or overflow.
std::uint64_t read_delta_varint(std::string_view data, std::size_t& pos);

/// The result size a delta declares (without applying it).
std::uint64_t delta_result_size(std::string_view delta);

/// Applies a delta to its base. Every copy is bounds-checked against the
/// base, the base size and the result size must match what the delta
/// declares; anything else throws CorruptError "corrupt delta: ...".
std::string apply_delta(std::string_view base, std::string_view delta);

}  // namespace rux::git
