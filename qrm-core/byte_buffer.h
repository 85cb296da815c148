// A growable byte buffer whose new space is left uninitialised (private to the store).
//
// The writer's record, heap and leaf-message buffers are filled byte for byte right after
// they grow; zeroing the space first, as std::vector::resize does, would write every byte
// twice on the hottest path of an append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace qrm {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    other.size_ = other.capacity_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) reallocate(capacity);
  }
  void truncate(std::size_t size) { size_ = size; }

  // n more bytes at the end, uninitialised; the pointer is valid until the next growth.
  std::uint8_t* grow(std::size_t n) {
    if (capacity_ - size_ < n) reallocate(size_ + n);
    std::uint8_t* out = data_.get() + size_;
    size_ += n;
    return out;
  }
  std::uint8_t* grow_zeroed(std::size_t n) {
    std::uint8_t* out = grow(n);
    std::memset(out, 0, n);
    return out;
  }

 private:
  void reallocate(std::size_t needed) {
    std::size_t capacity = capacity_ < 256 ? 256 : capacity_ * 2;
    while (capacity < needed) capacity *= 2;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qrm
