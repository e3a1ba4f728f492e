// Both ends of a connection in one test process, in virtual time.
//
// SimWorld is a shared clock for two threads: time advances only when every
// running thread sleeps, and then jumps to the earliest wake-up, so seconds of
// pauses and time-outs cost nothing and the order of events does not depend on
// how fast the machine is. SimClock is one end's view of it (with its own start
// time, so two boxes can disagree; a setting is recorded and then followed).
//
// SimWire joins two SimPorts: what one end sends the other can read at once,
// through a relay that may drop, change or add bytes, or cut the line (then both
// ends lose the carrier).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fake_clock.h"
#include "platform/serial_port.h"

namespace tolvara {

class SimWorld {
 public:
  // Registers the threads that run from now on (RunBoth does it).
  void Enter(int n) {
    std::lock_guard<std::mutex> g(m_);
    running_ += n;
  }
  void Leave() {
    std::lock_guard<std::mutex> g(m_);
    --running_;
    MaybeAdvance();
  }
  void Sleep(std::uint32_t ms) {
    std::unique_lock<std::mutex> g(m_);
    const std::uint64_t wake = now_ + (ms == 0 ? 1 : ms);
    auto it = wakes_.insert(wake);
    MaybeAdvance();
    cv_.wait(g, [&] { return now_ >= wake; });
    wakes_.erase(it);
  }
  std::uint64_t now_ms() {
    std::lock_guard<std::mutex> g(m_);
    return now_;
  }

 private:
  // All running threads asleep: move time to the earliest wake-up.
  void MaybeAdvance() {
    std::size_t asleep = 0;
    std::uint64_t earliest = UINT64_MAX;
    for (std::uint64_t w : wakes_) {
      if (w > now_) {
        ++asleep;
        earliest = std::min(earliest, w);
      }
    }
    if (running_ > 0 && asleep == static_cast<std::size_t>(running_) && earliest != UINT64_MAX) {
      now_ = earliest;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t now_ = 0;
  int running_ = 0;
  std::multiset<std::uint64_t> wakes_;
};

class SimClock : public Clock {
 public:
  SimClock(SimWorld& world, DateTime start) : world_(world), base_(start) {}

  DateTime Now() override {
    FakeClock c(base_);
    c.AdvanceMs(world_.now_ms() - base_at_ms_);
    return c.Now();
  }
  void SleepMs(std::uint32_t ms) override { world_.Sleep(ms); }
  bool SetLocalTime(const DateTime& t, std::string* error) override {
    if (!allow_set) {
      if (error) *error = "Operation not permitted";
      return false;
    }
    settings.push_back(t);
    base_ = t;
    base_at_ms_ = world_.now_ms();
    return true;
  }

  bool Synchronised() override { return synchronised; }

  bool allow_set = true;
  bool synchronised = false;  // as a host kept by a time daemon reports it
  std::vector<DateTime> settings;

 private:
  SimWorld& world_;
  DateTime base_;
  std::uint64_t base_at_ms_ = 0;
};

// Runs `a` and `b` as the two ends in threads of the world and waits for both.
inline void RunBoth(SimWorld& world, const std::function<void()>& a,
                    const std::function<void()>& b) {
  world.Enter(2);
  std::thread ta([&] { a(); world.Leave(); });
  std::thread tb([&] { b(); world.Leave(); });
  ta.join();
  tb.join();
}

class SimWire {
 public:
  // What the relay does with byte number `index` (counted per direction from 0)
  // going in direction `dir` (0: end A to end B, 1: B to A): append what is to
  // arrive to `out` (nothing drops it). May call Cut().
  using Relay =
      std::function<void(int dir, std::size_t index, std::uint8_t b, std::vector<std::uint8_t>* out)>;

  Relay relay;

  void Send(int dir, std::uint8_t b) {
    std::lock_guard<std::mutex> g(m_);
    if (!up_) return;
    sent_[dir].push_back(b);
    std::vector<std::uint8_t> out;
    if (relay) {
      relay(dir, sent_[dir].size() - 1, b, &out);
    } else {
      out.push_back(b);
    }
    for (std::uint8_t o : out) queue_[1 - dir].push_back(o);
  }
  bool Ready(int end) {
    std::lock_guard<std::mutex> g(m_);
    return !queue_[end].empty();
  }
  std::uint8_t Receive(int end) {
    std::lock_guard<std::mutex> g(m_);
    if (queue_[end].empty()) return 0;
    std::uint8_t b = queue_[end].front();
    queue_[end].pop_front();
    return b;
  }
  void Purge(int end) {
    std::lock_guard<std::mutex> g(m_);
    queue_[end].clear();
  }
  // Puts bytes into what end `end` will read (noise, a scripted peer).
  void Inject(int end, const std::string& bytes) {
    std::lock_guard<std::mutex> g(m_);
    queue_[end].insert(queue_[end].end(), bytes.begin(), bytes.end());
  }
  // Called from the relay (lock held) or from a test.
  void CutLocked() { up_ = false; }
  void Cut() {
    std::lock_guard<std::mutex> g(m_);
    up_ = false;
  }
  bool up() {
    std::lock_guard<std::mutex> g(m_);
    return up_;
  }
  // Everything end A (dir 0) or end B (dir 1) put on the line.
  std::string SentBy(int dir) {
    std::lock_guard<std::mutex> g(m_);
    return std::string(sent_[dir].begin(), sent_[dir].end());
  }

 private:
  std::mutex m_;
  bool up_ = true;
  std::deque<std::uint8_t> queue_[2];
  std::vector<std::uint8_t> sent_[2];
};

// One end of a SimWire as a serial driver: end 0 sends in direction 0.
class SimPort : public SerialPort {
 public:
  SimPort(SimWire& wire, int end) : wire_(wire), end_(end) {}

  bool Init(std::string*) override { return true; }
  void Deinit() override {}
  LineStatus SetRate(std::int32_t) override { return Status(); }
  LineStatus SendByte(std::uint8_t b) override {
    wire_.Send(end_, b);
    return Status();
  }
  std::uint8_t ReceiveByte() override { return wire_.Receive(end_); }
  LineStatus Status() override {
    LineStatus s;
    s.data_ready = wire_.Ready(end_);
    s.output_room = true;
    s.output_empty = true;
    s.carrier_detect = wire_.up();
    return s;
  }
  void SetDtr(bool) override {}
  void PurgeInput() override { wire_.Purge(end_); }
  void FlowControl(bool, bool, bool, bool) override {}
  std::uint16_t BreakControl(bool, bool) override { return 0; }
  void Watchdog(bool) override {}
  int LineDescriptor() const override { return -1; }

 private:
  SimWire& wire_;
  int end_;
};

}  // namespace tolvara
