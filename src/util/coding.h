// Little-endian field access for the fixed-layout files and wire blocks.
//
// Every record of the message base, the net definition and the exchange packets is
// read and written through these helpers, never by laying a struct over bytes.
// Strings in those records are length-prefixed ("short strings"): one length byte,
// then the characters, in a field of fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvara {

inline void EncodeFixed16(std::uint8_t* dst, std::uint16_t v) {
  dst[0] = static_cast<std::uint8_t>(v);
  dst[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void EncodeFixed32(std::uint8_t* dst, std::uint32_t v) {
  dst[0] = static_cast<std::uint8_t>(v);
  dst[1] = static_cast<std::uint8_t>(v >> 8);
  dst[2] = static_cast<std::uint8_t>(v >> 16);
  dst[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void EncodeFixed64(std::uint8_t* dst, std::uint64_t v) {
  EncodeFixed32(dst, static_cast<std::uint32_t>(v));
  EncodeFixed32(dst + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint16_t DecodeFixed16(const std::uint8_t* src) {
  return static_cast<std::uint16_t>(src[0] | (src[1] << 8));
}

inline std::uint32_t DecodeFixed32(const std::uint8_t* src) {
  return static_cast<std::uint32_t>(src[0]) | (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) | (static_cast<std::uint32_t>(src[3]) << 24);
}

inline std::uint64_t DecodeFixed64(const std::uint8_t* src) {
  return static_cast<std::uint64_t>(DecodeFixed32(src)) |
         (static_cast<std::uint64_t>(DecodeFixed32(src + 4)) << 32);
}

inline std::int16_t DecodeSigned16(const std::uint8_t* src) {
  return static_cast<std::int16_t>(DecodeFixed16(src));
}

inline std::int32_t DecodeSigned32(const std::uint8_t* src) {
  return static_cast<std::int32_t>(DecodeFixed32(src));
}

// Stores `text` as a short string in a field of `field_size` bytes (length byte
// included): the text is cut to field_size - 1 characters and the unused tail of
// the field is zeroed.
inline void EncodeShortStr(std::uint8_t* dst, std::size_t field_size, std::string_view text) {
  std::size_t n = text.size();
  if (n > field_size - 1) n = field_size - 1;
  if (n > 255) n = 255;
  dst[0] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) dst[1 + i] = static_cast<std::uint8_t>(text[i]);
  for (std::size_t i = 1 + n; i < field_size; ++i) dst[i] = 0;
}

// Reads a short string from a field of `field_size` bytes; a length byte larger
// than the field allows is clipped to the field, so damaged records cannot make
// the reader run past the field.
inline std::string DecodeShortStr(const std::uint8_t* src, std::size_t field_size) {
  std::size_t n = src[0];
  if (n > field_size - 1) n = field_size - 1;
  return std::string(reinterpret_cast<const char*>(src + 1), n);
}

// A bounded reader over received bytes: every Get fails instead of reading past
// the end, so a length field taken from outside can never overrun the buffer.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

  bool GetByte(std::uint8_t* v) {
    if (remaining() < 1) return false;
    *v = data_[pos_++];
    return true;
  }
  bool GetFixed16(std::uint16_t* v) {
    if (remaining() < 2) return false;
    *v = DecodeFixed16(data_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool GetFixed32(std::uint32_t* v) {
    if (remaining() < 4) return false;
    *v = DecodeFixed32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool GetBytes(std::size_t n, std::span<const std::uint8_t>* out) {
    if (remaining() < n) return false;
    *out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace tolvara
