// The screen layout: a scrolling window below reserved top lines, one per modem,
// which carry the modem monitor lines. The Screen owns the window's first line
// (WindowTop) and re-establishes the layout after an external program, which may
// have scrolled or cleared the whole screen; the Console does the drawing.
//
// Start-up order: Start() sets WindowTop 2 (one reserved line); the modem start-up
// then calls SetModemLines() (1 + ModemPorts, or no reserved line without a
// modem); RunProgram calls SetWindow() after every child program.
//
// The execution trace on the timer tick of the DOS build is not offered: it shows
// raw code addresses, which mean nothing on Linux (TraceWithTimer is not read).
#pragma once

namespace tolvara {

class Config;
class Console;

// The keys of the screen's start-up. None changes anything on Linux: they are read
// so that they count as known in the configuration and show in the request file.
struct ScreenSettings {
  bool check_free_list = false;           // CheckFreeList
  bool status_zeile_mit_flimmern = true;  // StatusZeileMitFlimmern
  bool check_snow = false;                // CheckSnow (CGA retrace wait; no CGA here)
  bool uhr_anzeigen = true;               // UhrAnzeigen
};

class Screen {
 public:
  static constexpr int kScreenLines = 25;

  explicit Screen(Console& console);

  // Start-up of the screen module: reads CheckFreeList, StatusZeileMitFlimmern,
  // CheckSnow and UhrAnzeigen (in that order, module "vkvideo"), then sets the
  // window with WindowTop 2. Defined in screen_config.cpp.
  void Start(Config& config);
  // The same with the settings given.
  void Start(const ScreenSettings& settings);

  // Lines 1 .. top - 1 are reserved (top is kept within 1 .. kScreenLines - 1),
  // then SetWindow().
  void SetWindowTop(int top);
  // The modem start-up: one reserved line per modem port, none without a modem.
  void SetModemLines(bool modem_present, int modem_ports);

  // ScreenSetWindow: clears the reserved lines and sets the scrolling window
  // below them.
  void SetWindow();

  int window_top() const { return window_top_; }
  int reserved_lines() const { return window_top_ - 1; }
  const ScreenSettings& settings() const { return settings_; }

 private:
  Console& console_;
  ScreenSettings settings_;
  int window_top_ = 1;
};

}  // namespace tolvara
