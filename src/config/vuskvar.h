// VUSKVAR.DAT: the mailbox program's 100-byte record of shared variables, kept in
// VuskPath. This program uses four fields; every other byte belongs to the
// mailbox program and is written back exactly as read.
//
//   offset size field
//   33     11   short string (length byte + up to 10 characters): version text of
//               the network program last installed
//   46     2    day number of the last clock setting (little-endian)
//   48     2    minute of the day of the last clock setting (little-endian)
//   58     1    port of the call the mailbox program answered and hands over
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

class IoErrors;

inline constexpr const char* kVuskVarFileName = "VUSKVAR.DAT";

class VuskVar {
 public:
  static constexpr std::size_t kSize = 100;
  static constexpr std::size_t kVersionOffset = 33;
  static constexpr std::size_t kVersionField = 11;  // length byte + 10
  static constexpr std::size_t kClockSetDayOffset = 46;
  static constexpr std::size_t kClockSetMinuteOffset = 48;
  static constexpr std::size_t kTakeOverPortOffset = 58;

  std::string version() const;
  void set_version(std::string_view text);  // cut to 10 characters
  std::uint16_t clock_set_day() const;
  void set_clock_set_day(std::uint16_t day);
  std::uint16_t clock_set_minute() const;
  void set_clock_set_minute(std::uint16_t minute);
  std::uint8_t take_over_port() const { return bytes_[kTakeOverPortOffset]; }
  void set_take_over_port(std::uint8_t port) { bytes_[kTakeOverPortOffset] = port; }

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  std::array<std::uint8_t, kSize>& bytes() { return bytes_; }
  // Bytes a longer file holds beyond the record; written back unchanged.
  const std::vector<std::uint8_t>& tail() const { return tail_; }

  void Clear() {
    bytes_.fill(0);
    tail_.clear();
  }

  // LoadVuskVar: zeroes the record and reads the file `dir` + VUSKVAR.DAT (name
  // in any case, shared lock). True when it was read and holds at most 100 bytes;
  // a missing file is no error (false, record zero).
  bool Load(IoErrors& io, const std::string& dir);
  // SaveVuskVar: writes the record (and any tail) to `dir` + VUSKVAR.DAT anew;
  // a failure is fatal (I/O error report, then the program ends).
  void Save(IoErrors& io, const std::string& dir) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
  std::vector<std::uint8_t> tail_;
};

}  // namespace tolvara
