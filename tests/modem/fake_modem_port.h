// A scripted modem for tests of the modem dialogue: a SerialPort that collects
// the command lines sent to it and answers each through a script function, with
// the carrier, the echo and the DTR changes under the test's control.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fake_console.h"
#include "platform/serial_port.h"

namespace tolvara {

class FakeModemPort : public SerialPort {
 public:
  // Answers a command line (without its carriage return); "" answers nothing.
  std::function<std::string(const std::string& line)> script = [](const std::string& line) {
    if (line.find("S2?") != std::string::npos) return std::string("\r\n000\r\n\r\nOK\r\n");
    return std::string("\r\nOK\r\n");
  };
  std::function<bool()> carrier = [] { return false; };
  std::function<void()> on_poll;  // called at every status poll
  bool echo = true;
  bool init_ok = true;

  bool Init(std::string* error) override {
    ++inits;
    if (!init_ok && error) *error = "refused";
    return init_ok;
  }
  void Deinit() override { ++deinits; }
  LineStatus SetRate(std::int32_t bps) override {
    rates.push_back(bps);
    return Status();
  }
  LineStatus SendByte(std::uint8_t b) override {
    sent += static_cast<char>(b);
    if (b == 13) {
      std::string line;
      line.swap(line_);
      if (echo && line.find("AT") != std::string::npos) Push(line + "\r");
      if (line.find("AT") != std::string::npos) {
        commands.push_back(line.substr(line.find("AT")));
        Push(script(line.substr(line.find("AT"))));
      }
    } else {
      line_ += static_cast<char>(b);
    }
    return Status();
  }
  std::uint8_t ReceiveByte() override {
    if (input.empty()) return 0;
    std::uint8_t b = static_cast<std::uint8_t>(input.front());
    input.pop_front();
    return b;
  }
  LineStatus Status() override {
    if (on_poll) on_poll();
    LineStatus s;
    s.data_ready = !input.empty();
    s.output_room = true;
    s.output_empty = true;
    s.carrier_detect = carrier();
    return s;
  }
  void SetDtr(bool on) override { dtr.push_back(on); }
  void PurgeInput() override { input.clear(); }
  void FlowControl(bool, bool, bool, bool) override {}
  std::uint16_t BreakControl(bool, bool) override { return 0; }
  void Watchdog(bool) override {}
  int LineDescriptor() const override { return 42; }

  void Push(const std::string& s) { input.insert(input.end(), s.begin(), s.end()); }

  std::string sent;
  std::vector<std::string> commands;
  std::deque<char> input;
  std::vector<bool> dtr;
  std::vector<std::int32_t> rates;
  int inits = 0;
  int deinits = 0;

 private:
  std::string line_;
};

// A console that keeps the attribute of every reserved cell.
class CellConsole : public FakeConsole {
 public:
  void WriteReservedCell(int line, int column, char c, unsigned char attribute) override {
    FakeConsole::WriteReserved(line, column, std::string_view(&c, 1));
    attributes[{line, column}] = attribute;
  }
  std::map<std::pair<int, int>, unsigned char> attributes;
};

}  // namespace tolvara
