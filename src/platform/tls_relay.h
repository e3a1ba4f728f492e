// Carries the bytes of a TLS call to and from a child program (the transfer
// program), which gets one end of a socket pair as an ordinary blocking line and
// never sees TLS. A thread of its own moves the bytes while the child runs; the
// modem does not touch the session meanwhile.
//
// The counters may be read from another thread while the relay runs (a watch on
// the transfer's rate can sit on them).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tolvara::tls {

class Session;

class Relay {
 public:
  // Starts carrying between `session` and a new socket pair. Null (with the
  // reason) when no pair or thread can be had.
  static std::unique_ptr<Relay> Start(Session& session, std::string* error);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The child's end: blocking, close-on-exec (the child gets a copy).
  int child_fd() const { return child_fd_; }

  // Ends the relay once the child has ended: what the child wrote goes out to the
  // far end, and what came from the far end but the child did not read goes back
  // into the session, so no byte is lost either way. Closes the pair.
  void Stop();

  std::uint64_t bytes_to_child() const { return to_child_.load(); }
  std::uint64_t bytes_from_child() const { return from_child_.load(); }

 private:
  explicit Relay(Session& session);
  void Run();
  void FlushToSession(int give_up_ms);
  bool FromChild();

  Session& session_;
  int own_fd_ = -1;
  int child_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> to_child_{0};
  std::atomic<std::uint64_t> from_child_{0};
  // Bytes on their way, read into the free room at the end and taken from the
  // front, so that a partial send moves nothing.
  class Buffer {
   public:
    explicit Buffer(std::size_t size) : data_(size) {}
    bool empty() const { return begin_ == end_; }
    const std::uint8_t* pending() const { return data_.data() + begin_; }
    std::size_t pending_size() const { return end_ - begin_; }
    std::uint8_t* room() { return data_.data() + end_; }
    std::size_t room_size();
    void Put(std::size_t n) { end_ += n; }
    void Took(std::size_t n);
    void Clear() { begin_ = end_ = 0; }

   private:
    std::vector<std::uint8_t> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
  };

  Buffer to_session_;  // from the child, not taken by TLS yet
  Buffer to_pair_;     // from the far end, not taken by the pair yet
  bool session_ended_ = false;
  bool child_done_ = false;
};

}  // namespace tolvara::tls
