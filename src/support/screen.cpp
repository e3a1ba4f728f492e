// The screen layout: reserved monitor lines above the scrolling window.
#include "support/screen.h"

#include "platform/console.h"

namespace tolvara {

Screen::Screen(Console& console) : console_(console) {}

void Screen::Start(const ScreenSettings& settings) {
  settings_ = settings;
  SetWindowTop(2);
}

void Screen::SetWindowTop(int top) {
  if (top < 1) top = 1;
  if (top > kScreenLines - 1) top = kScreenLines - 1;
  window_top_ = top;
  SetWindow();
}

void Screen::SetModemLines(bool modem_present, int modem_ports) {
  SetWindowTop(modem_present && modem_ports > 0 ? 1 + modem_ports : 1);
}

void Screen::SetWindow() {
  // Only a changed count is passed to the console, but the layout is restored on every call.
  if (console_.ReservedLines() != reserved_lines()) console_.SetReservedLines(reserved_lines());
  console_.RestoreLayout();
}

}  // namespace tolvara
