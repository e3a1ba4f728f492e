/*
 * Asks the kernel how many bytes a descriptor has carried, trying it first as a TCP socket and
 * then as a serial port, and giving up when neither query answers.
 */
#include "platform/line_counter.h"

// The kernel's own tcp_info: the C library's copy lacks the byte counters.
#include <linux/serial.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace tolvara {

std::optional<std::uint64_t> LineBytesCarried(int fd) {
  if (fd < 0) return std::nullopt;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  // A kernel may hand back a shorter tcp_info without the byte counters, so both counters are read
  // only when the returned length reaches past tcpi_bytes_received.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::uint64_t{info.tcpi_bytes_acked} + info.tcpi_bytes_received;
  serial_icounter_struct counts{};
  if (::ioctl(fd, TIOCGICOUNT, &counts) == 0)
    return static_cast<std::uint64_t>(counts.rx) + static_cast<std::uint64_t>(counts.tx);
  return std::nullopt;
}

}  // namespace tolvara
