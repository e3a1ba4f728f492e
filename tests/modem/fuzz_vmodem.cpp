// libFuzzer target: the virtual modem in a call, driven by a script of what the far
// end sends and what the computer does. Each input byte is one step (low 3 bits
// the action, the rest its argument): bytes from the far end, a byte from the
// computer, time passing (the escape guard), reading what the modem hands the
// computer, the escape, a command line, DTR, the far end hanging up. Dial commands
// are not typed, so no step reaches the network.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "modem/vmodem.h"
#include "platform/fake_clock.h"

using namespace tolvara;

namespace {

// Reads and drops what the modem sent to the far end, so its socket never fills.
void DrainFarEnd(int fd) {
  std::uint8_t buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int far = fds[1];
  FakeClock clock(DateTime{2026, 5, 4, 21, 0, 0, 0, 0});
  {
    VModem modem(clock, VModemOptions{}, fds[0]);
    std::string error;
    if (!modem.Init(&error)) __builtin_trap();  // a connected line is always taken
    static const char* const kLines[] = {"ATO\r", "ATH\r", "AT&F\r", "ATZ\r", "ATS2=43S12=1\r",
                                         "ATE0V0Q1\r", "ATS12=0\r", "A/\r", "ATA\r", "ATI\r"};
    bool dtr = true;
    for (std::size_t i = 0; i < size; ++i) {
      const std::uint8_t op = data[i] & 7, arg = data[i] >> 3;
      switch (op) {
        case 0: {  // the far end sends the next arg+1 input bytes
          std::size_t n = std::min<std::size_t>(arg + 1u, size - i - 1);
          if (far >= 0 && n > 0) (void)send(far, data + i + 1, n, MSG_DONTWAIT | MSG_NOSIGNAL);
          i += n;
          break;
        }
        case 1: {  // the computer sends the next input byte
          if (i + 1 >= size) break;
          std::uint8_t b = data[++i];
          if (b == 'D' || b == 'd') b = 'X';
          modem.SendByte(b);
          break;
        }
        case 2:
          clock.AdvanceMs(arg * 100u);
          break;
        case 3:  // the computer reads what is there
          for (int n = 0; n < 4096 && modem.Status().data_ready; ++n) modem.ReceiveByte();
          break;
        case 4:  // the escape, with the guard time before and after
          clock.AdvanceMs(1100);
          for (int n = 0; n < 3; ++n) modem.SendByte('+');
          clock.AdvanceMs(arg * 100u);
          modem.Status();
          break;
        case 5:
          for (const char* p = kLines[arg % std::size(kLines)]; *p; ++p)
            modem.SendByte(static_cast<std::uint8_t>(*p));
          break;
        case 6:
          dtr = !dtr;
          modem.SetDtr(dtr);
          break;
        case 7:
          if (arg & 1) {
            modem.PurgeInput();
          } else if (far >= 0) {
            close(far);
            far = -1;
          }
          break;
      }
      if (far >= 0) DrainFarEnd(far);
    }
    if (far >= 0) DrainFarEnd(far);
    modem.Deinit();
  }
  if (far >= 0) close(far);
  return 0;
}
