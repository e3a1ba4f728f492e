// The tty driver on a pseudo terminal: bytes both ways, carrier without modem
// lines, and a release that keeps the device open for a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "platform/serial_tty.h"

namespace tolvara {
namespace {

TEST(TtyPort, BytesBothWaysOnAPseudoTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  TtyPort port(ptsname(master));
  std::string error;
  ASSERT_TRUE(port.Init(&error)) << error;
  port.FlowControl(false, false, false, false);
  port.SetRate(9600);
  ASSERT_EQ(write(master, "AT\r", 3), 3);
  std::string got;
  for (int i = 0; i < 200 && got.size() < 3; ++i) {
    if (port.Status().data_ready) {
      got += static_cast<char>(port.ReceiveByte());
    } else {
      usleep(5000);
    }
  }
  EXPECT_EQ(got, "AT\r");
  LineStatus s = port.SendByte(0xff);
  EXPECT_TRUE(s.carrier_detect);  // no modem lines: always on
  pollfd p{master, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  unsigned char b = 0;
  EXPECT_EQ(read(master, &b, 1), 1);
  EXPECT_EQ(b, 0xff);
  int fd = port.LineDescriptor();
  port.Deinit();
  EXPECT_EQ(port.LineDescriptor(), fd);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // a child gets a blocking line
  close(master);
}

TEST(TtyPort, LockedRateAndHangUpWhenTheDeviceIsClosed) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string name = ptsname(master);
  {
    TtyPort port(name, 115200);
    std::string error;
    ASSERT_TRUE(port.Init(&error)) << error;
    termios tio{};
    ASSERT_EQ(tcgetattr(port.LineDescriptor(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    // Closing the device (at the end of the program, also a killed one) drops DTR.
    EXPECT_NE(tio.c_cflag & HUPCL, 0u);
  }
  {
    TtyPort port(name);  // no locked rate: the device keeps the one it has
    std::string error;
    ASSERT_TRUE(port.Init(&error)) << error;
    termios tio{};
    ASSERT_EQ(tcgetattr(port.LineDescriptor(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  }
  EXPECT_TRUE(LockedRateSupported(57600));
  EXPECT_FALSE(LockedRateSupported(12345));
  close(master);
}

TEST(TtyPort, MissingDeviceIsRefused) {
  TtyPort port("/nonexistent/ttyS9");
  std::string error;
  EXPECT_FALSE(port.Init(&error));
  EXPECT_NE(error.find("/nonexistent/ttyS9"), std::string::npos);
}

}  // namespace
}  // namespace tolvara
