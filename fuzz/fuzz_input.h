// Reading a fuzzer's bytes as the values a target needs: each read takes the
// next bytes, and past the end every read gives zeros, so any input is usable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }

  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return value;
  }

  // A value from 1 to `largest`.
  std::uint32_t size_up_to(std::uint32_t largest) { return 1 + byte() % largest; }

  // The bytes not read yet.
  const std::uint8_t* rest() const { return data_ + offset_; }
  std::size_t rest_size() const { return size_ - offset_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};
