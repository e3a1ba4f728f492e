// VUSKVAR.DAT, the mailbox program's shared variables.
#include "config/vuskvar.h"

#include "config/file_io.h"
#include "util/coding.h"

namespace tolvara {

std::string VuskVar::version() const {
  return DecodeShortStr(bytes_.data() + kVersionOffset, kVersionField);
}

void VuskVar::set_version(std::string_view text) {
  EncodeShortStr(bytes_.data() + kVersionOffset, kVersionField, text);
}

std::uint16_t VuskVar::clock_set_day() const {
  return DecodeFixed16(bytes_.data() + kClockSetDayOffset);
}

void VuskVar::set_clock_set_day(std::uint16_t day) {
  EncodeFixed16(bytes_.data() + kClockSetDayOffset, day);
}

std::uint16_t VuskVar::clock_set_minute() const {
  return DecodeFixed16(bytes_.data() + kClockSetMinuteOffset);
}

void VuskVar::set_clock_set_minute(std::uint16_t minute) {
  EncodeFixed16(bytes_.data() + kClockSetMinuteOffset, minute);
}

bool VuskVar::Load(IoErrors& io, const std::string& dir) {
  // Clearing first means a missing or unreadable file leaves a zeroed record with no tail from an
  // earlier load.
  Clear();
  File f(io);
  if (!f.OpenChecked(dir + kVuskVarFileName, File::Access::kRead)) return false;
  std::uint64_t size = 0;
  if (!f.Size(&size)) return false;
  std::size_t got = 0;
  // Reads at most the 100 record bytes, so a shorter file leaves the rest zero; a failed read
  // clears again so no partial record survives.
  if (!f.Read(bytes_.data(), kSize, &got)) {
    Clear();
    return false;
  }
  if (size > kSize) {
    // A longer file (a newer mailbox program?) keeps its tail when written back.
    tail_.resize(static_cast<std::size_t>(size - kSize));
    std::size_t tail_got = 0;
    // A tail that cannot be read is dropped, so nothing half-filled is written back.
    if (!f.Read(tail_.data(), tail_.size(), &tail_got)) tail_got = 0;
    tail_.resize(tail_got);
  }
  f.Close();
  // A longer file still loads record and tail but reports false; e.g. 120 bytes give a 20-byte
  // tail and false.
  return size <= kSize;
}

void VuskVar::Save(IoErrors& io, const std::string& dir) const {
  File f(io);
  io.CheckIO(f.Create(dir + kVuskVarFileName));
  io.CheckIO(f.Write(bytes_.data(), kSize));
  // The tail follows the record, so a file read as 120 bytes is written back as 120 bytes.
  if (!tail_.empty()) io.CheckIO(f.Write(tail_.data(), tail_.size()));
  io.CheckIO(f.Close());
}

}  // namespace tolvara
