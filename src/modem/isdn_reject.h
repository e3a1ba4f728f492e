// ISDN call rejection: asks a resident ISDN handler to reject incoming calls on
// chosen terminal selector digits while the program is busy on a line.
//
// No such handler exists on Linux: Installed() answers false, so a configured
// rejection is switched off at start-up, and On()/Off() do nothing but count
// (the counts show in tests that the calls are made at the right places).
#pragma once

#include <cstdint>

namespace tolvara {

class IsdnReject {
 public:
  bool Installed() const { return false; }
  // The handler calls. Off() at start-up is issued whatever the settings say.
  void On() {
    if (Enabled) ++on_calls_;
  }
  void Off() {
    if (Enabled) ++off_calls_;
  }
  void OffAtStartUp() { ++off_calls_; }

  bool Enabled = false;        // ISDNCallReject, after the checks
  std::uint16_t EazMask = 0;   // bit d for every digit d of ISDNCallRejectEAZs

  int on_calls() const { return on_calls_; }
  int off_calls() const { return off_calls_; }

 private:
  int on_calls_ = 0;
  int off_calls_ = 0;
};

}  // namespace tolvara
