// How many bytes a line has carried, read from the kernel, so that the program
// can watch a transfer that a child program runs on a line it lent it.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvara {

// The bytes `fd` has carried both ways since it was opened: for a TCP socket the
// bytes received plus the bytes the far end acknowledged, for a serial port the
// driver's receive and transmit counters. nullopt when the line keeps no such
// count (a pseudo-terminal, a pipe).
std::optional<std::uint64_t> LineBytesCarried(int fd);

}  // namespace tolvara
