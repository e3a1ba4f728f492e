// BoxSet: a set of box numbers 0..255, stored in files and blocks as a 32-byte
// bit map (bit b mod 8 of byte b div 8 stands for box b).
#pragma once

#include <bitset>
#include <cstdint>
#include <span>

namespace tolvara {

class BoxSet {
 public:
  static constexpr std::size_t kEncodedSize = 32;

  void Add(std::uint8_t box) { bits_.set(box); }
  void Remove(std::uint8_t box) { bits_.reset(box); }
  bool Contains(std::uint8_t box) const { return bits_.test(box); }
  void Clear() { bits_.reset(); }
  bool Empty() const { return bits_.none(); }
  std::size_t Count() const { return bits_.count(); }

  BoxSet& operator|=(const BoxSet& o) { bits_ |= o.bits_; return *this; }
  BoxSet& operator&=(const BoxSet& o) { bits_ &= o.bits_; return *this; }
  bool operator==(const BoxSet& o) const = default;

  void EncodeTo(std::uint8_t* dst) const {
    for (std::size_t i = 0; i < kEncodedSize; ++i) {
      std::uint8_t byte = 0;
      for (int b = 0; b < 8; ++b)
        if (bits_.test(i * 8 + b)) byte |= static_cast<std::uint8_t>(1u << b);
      dst[i] = byte;
    }
  }
  static BoxSet DecodeFrom(const std::uint8_t* src) {
    BoxSet s;
    for (std::size_t i = 0; i < kEncodedSize; ++i)
      for (int b = 0; b < 8; ++b)
        if (src[i] & (1u << b)) s.bits_.set(i * 8 + b);
    return s;
  }

 private:
  std::bitset<256> bits_;
};

}  // namespace tolvara
