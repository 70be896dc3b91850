#include "whole_transfers.h"

#include <unistd.h>

#include <cerrno>

namespace tezmor::common {

namespace {

// Moves [bytes, bytes + count) with `transfer` (pread or pwrite) until done.
template <typename Bytes, typename Transfer>
bool transfer_all(int descriptor, Bytes* bytes, std::size_t count, std::uint64_t offset, Transfer transfer) {
  while (count > 0) {
    const ssize_t moved = transfer(descriptor, bytes, count, static_cast<off_t>(offset));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    bytes += moved, count -= static_cast<std::size_t>(moved), offset += static_cast<std::uint64_t>(moved);
  }
  return true;
}

}  // namespace

bool read_all(int descriptor, std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
  return transfer_all(descriptor, bytes, count, offset, pread);
}

bool write_all(int descriptor, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
  return transfer_all(descriptor, bytes, count, offset, pwrite);
}

}  // namespace tezmor::common
