// Positioned reads and writes of a whole range: pread and pwrite may move
// fewer bytes than asked, or be interrupted by a signal, and every caller
// here needs all of its bytes or a failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tezmor::common {

// False on an error or an end of file before `count` bytes.
bool read_all(int descriptor, std::uint8_t* bytes, std::size_t count, std::uint64_t offset);
bool write_all(int descriptor, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset);

}  // namespace tezmor::common
