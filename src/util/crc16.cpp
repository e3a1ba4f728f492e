// Byte-wise CRC-16/XMODEM without a table, as both ends of a link compute it.
#include "util/crc16.h"

namespace tolvara {

namespace {
inline std::uint16_t Step(std::uint16_t crc, std::uint8_t b) {
  std::uint8_t x = static_cast<std::uint8_t>((crc >> 8) ^ b);
  x ^= static_cast<std::uint8_t>(x >> 4);
  return static_cast<std::uint16_t>((crc << 8) ^ (static_cast<std::uint16_t>(x) << 12) ^
                                    (static_cast<std::uint16_t>(x) << 5) ^ x);
}
}  // namespace

std::uint16_t Crc16(std::uint16_t crc, std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) crc = Step(crc, b);
  return crc;
}

std::uint16_t Crc16(std::uint16_t crc, std::string_view data) {
  for (char c : data) crc = Step(crc, static_cast<std::uint8_t>(c));
  return crc;
}

}  // namespace tolvara
