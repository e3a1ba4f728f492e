// CRC-16 with polynomial 1021h, most significant bit first, no reflection and no
// final XOR (CRC-16/XMODEM when started at 0). It guards the NET-GRP.DAT records,
// the init blocks of the handshake and the control blocks of a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvara {

// Continues `crc` over `data`; start with 0. "123456789" gives 0x31C3.
std::uint16_t Crc16(std::uint16_t crc, std::span<const std::uint8_t> data);
std::uint16_t Crc16(std::uint16_t crc, std::string_view data);

}  // namespace tolvara
