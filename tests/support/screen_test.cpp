// The screen layout: reserved lines for the modems and the window after a child.
#include "support/screen.h"

#include <gtest/gtest.h>

#include "platform/fake_console.h"

namespace tolvara {
namespace {

TEST(Screen, StartReservesOneLineThenTheModemsDecide) {
  FakeConsole console;
  Screen screen(console);
  // Default settings reserve one line, and the window starts on the line just below it.
  screen.Start(ScreenSettings{});
  EXPECT_EQ(screen.window_top(), 2);
  EXPECT_EQ(console.ReservedLines(), 1);

  struct Case { bool modem; int ports; int reserved; };
  for (Case c : {Case{false, 3, 0}, Case{true, 0, 0}, Case{true, 1, 1}, Case{true, 3, 3}}) {
    // In these cases lines are reserved only when the modem flag is set, one per port, and the
    // window top follows as reserved lines plus one.
    screen.SetModemLines(c.modem, c.ports);
    EXPECT_EQ(console.ReservedLines(), c.reserved) << c.modem << c.ports;
    EXPECT_EQ(screen.window_top(), c.reserved + 1);
  }
}

TEST(Screen, SetWindowAfterAChildClearsTheMonitorLines) {
  FakeConsole console;
  Screen screen(console);
  screen.Start(ScreenSettings{});
  screen.SetModemLines(true, 3);
  console.WriteReserved(2, 1, "Modem 2: CONNECT 9600");
  int restores = console.restores();
  screen.SetWindow();
  EXPECT_EQ(console.restores(), restores + 1);
  EXPECT_EQ(console.reserved_line(2), "");
  EXPECT_EQ(console.ReservedLines(), 3);
}

TEST(Screen, WindowTopStaysOnTheScreen) {
  FakeConsole console;
  Screen screen(console);
  // Without Start, a window top of 0 reserves no lines, and a top of 99 is clamped to the last
  // screen line.
  screen.SetWindowTop(0);
  EXPECT_EQ(console.ReservedLines(), 0);
  screen.SetWindowTop(99);
  EXPECT_EQ(screen.window_top(), Screen::kScreenLines - 1);
}

}  // namespace
}  // namespace tolvara
