// Real serial devices through termios and the modem-control ioctls.
#include "platform/serial_tty.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvara {
namespace {

// Above this many bytes waiting in the kernel's output queue there is no room.
constexpr int kOutputQueueRoom = 2048;

// The rate is snapped through the driver's rate codes, so any rate outside the eight code rates
// ends at 38400: 57600 gives code 1, which stands for 38400, so B38400.
speed_t SpeedOfRate(std::int32_t bps) {
  switch (RateOfCode(RateCode(bps))) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    default: return B38400;
  }
}

// Exact matches only, over a wider table than the driver's codes; false for any other rate, and
// Init then leaves the device's rate as it is.
bool LockedSpeed(std::int32_t bps, speed_t* speed) {
  static const struct {
    std::int32_t bps;
    speed_t speed;
  } kSpeeds[] = {{300, B300},     {600, B600},     {1200, B1200},     {2400, B2400},
                 {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
                 {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto& s : kSpeeds) {
    if (s.bps == bps) {
      *speed = s.speed;
      return true;
    }
  }
  return false;
}

}  // namespace

bool LockedRateSupported(std::int32_t bps) {
  speed_t unused;
  return LockedSpeed(bps, &unused);
}

TtyPort::TtyPort(std::string device, std::int32_t locked_bps)
    : device_(std::move(device)), locked_bps_(locked_bps) {}

TtyPort::~TtyPort() {
  if (fd_ >= 0) {
    SetDtr(false);  // HUPCL does the same on close; this also covers a device without it
    close(fd_);
  }
}

bool TtyPort::Init(std::string* error) {
  // The device is opened only while no descriptor is held, so an Init after Deinit reuses the same
  // descriptor and the call stays up.
  if (fd_ < 0) {
    // Non-blocking open so that a missing carrier cannot hold the open; the
    // descriptor is blocking afterwards, as a child program expects its line.
    int fd = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (error) *error = device_ + ": " + std::strerror(errno);
      return false;
    }
    if (!isatty(fd)) {
      if (error) *error = device_ + ": not a serial device";
      close(fd);
      return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
  }
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) {
    if (error) *error = device_ + ": " + std::strerror(errno);
    return false;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
  // CLOCAL makes reads and writes independent of the carrier line; HUPCL drops DTR when the last
  // holder closes the device.
  tio.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
  if (speed_t speed; locked_bps_ > 0 && LockedSpeed(locked_bps_, &speed)) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  // A read blocks until at least one byte arrives, which is how ReceiveByte waits for one.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
    if (error) *error = device_ + ": " + std::strerror(errno);
    return false;
  }
  active_ = true;
  return true;
}

// Only the flag changes: descriptor, DTR and line settings stay as they are, so a child can be
// handed the line.
void TtyPort::Deinit() { active_ = false; }

LineStatus TtyPort::SetRate(std::int32_t bps) {
  termios tio{};
  if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
    cfsetispeed(&tio, SpeedOfRate(bps));
    cfsetospeed(&tio, SpeedOfRate(bps));
    // TCSADRAIN lets the bytes already queued go out at the old rate before the new one applies.
    tcsetattr(fd_, TCSADRAIN, &tio);
  }
  return Status();
}

LineStatus TtyPort::SendByte(std::uint8_t b) {
  if (fd_ >= 0) {
    // Only an interrupted write is retried; on any other failure the byte is not sent again.
    while (write(fd_, &b, 1) < 0 && errno == EINTR) {
    }
  }
  return Status();
}

std::uint8_t TtyPort::ReceiveByte() {
  std::uint8_t b = 0;
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t n = read(fd_, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;  // the device went away: nothing more will come
  }
}

LineStatus TtyPort::Status() {
  LineStatus s;
  if (fd_ < 0) return s;
  int waiting = 0;
  if (ioctl(fd_, FIONREAD, &waiting) == 0) s.data_ready = waiting > 0;
  int queued = 0;
  // When the queue size cannot be read it counts as empty, so output_room and output_empty both
  // come out true.
  if (ioctl(fd_, TIOCOUTQ, &queued) != 0) queued = 0;
  s.output_room = queued < kOutputQueueRoom;
  s.output_empty = queued == 0;
  unsigned int lsr = 0;
  // An empty kernel queue is not enough: the transmitter may still be shifting out bytes, which
  // the line status register's TEMT bit settles.
  if (s.output_empty && ioctl(fd_, TIOCSERGETLSR, &lsr) == 0) {
    s.output_empty = (lsr & TIOCSER_TEMT) != 0;
  }
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) == 0) {
    s.carrier_detect = (lines & TIOCM_CD) != 0;
  } else {
    s.carrier_detect = true;  // no modem-control lines
  }
  serial_icounter_struct counts{};
  if (ioctl(fd_, TIOCGICOUNT, &counts) == 0) {
    long overruns = counts.overrun + counts.buf_overrun;
    // Overrun is reported when the count changed since the previous call; the first successful
    // call only records it, as last_overruns_ starts at -1. Counts 3 then 5 report an overrun on
    // the second call, a further 5 reports none.
    s.overrun = last_overruns_ >= 0 && overruns != last_overruns_;
    last_overruns_ = overruns;
  }
  return s;
}

void TtyPort::SetDtr(bool on) {
  if (fd_ < 0) return;
  int bit = TIOCM_DTR;
  ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
}

void TtyPort::PurgeInput() {
  if (fd_ >= 0) tcflush(fd_, TCIFLUSH);
}

// bit2 is not used; the three other flags map to CRTSCTS, IXON and IXOFF.
void TtyPort::FlowControl(bool xon_out, bool cts_rts, bool /*bit2*/, bool xon_in) {
  termios tio{};
  if (fd_ < 0 || tcgetattr(fd_, &tio) != 0) return;
  if (cts_rts) tio.c_cflag |= CRTSCTS; else tio.c_cflag &= ~CRTSCTS;
  if (xon_out) tio.c_iflag |= IXON; else tio.c_iflag &= ~IXON;
  if (xon_in) tio.c_iflag |= IXOFF; else tio.c_iflag &= ~IXOFF;
  tcsetattr(fd_, TCSANOW, &tio);
}

std::uint16_t TtyPort::BreakControl(bool /*ctrl_ck*/, bool tx_off) {
  // tx_off suspends output and false resumes it; the result is always 0.
  if (fd_ >= 0) tcflow(fd_, tx_off ? TCOOFF : TCOON);
  return 0;
}

void TtyPort::Watchdog(bool /*on*/) {
  // A reboot on carrier loss has no place on a multi-user system.
}

}  // namespace tolvara
