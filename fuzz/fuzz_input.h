// fuzz_input.h: reads a fuzz input front to back as the answers of a provider and the settings of
// a call. An input that runs out reads as zeros, so every input, however short, is a complete
// case; the layout is plain enough that a seed can be written by hand.
#ifndef ZEP_FUZZ_INPUT_H
#define ZEP_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zepfuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }
  size_t Remaining() const { return size_ - at_; }

  uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }

  // Little-endian, as the seeds are written.
  uint16_t U16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | (static_cast<uint32_t>(U16()) << 16);
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }

  // Up to `count` bytes, fewer when the input ends; the pointer stays valid for the whole input.
  const uint8_t* Bytes(size_t count, size_t* got) {
    *got = count < Remaining() ? count : Remaining();
    const uint8_t* bytes = data_ + at_;
    at_ += *got;
    return bytes;
  }

  // A CPI-C return code: mostly CM_OK, often one of the small codes a provider really returns,
  // sometimes any 32-bit value.
  int32_t ReturnCode() {
    const uint8_t selector = Byte();
    if (selector < 0x80) return 0;
    if (selector < 0xF0) return selector - 0x80;  // 0 to 111: every CPI-C code and a few more
    return I32();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace zepfuzz

#endif  // ZEP_FUZZ_INPUT_H
