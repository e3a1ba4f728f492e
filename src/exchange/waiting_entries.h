// Entries that wait for room in a full message area. When the own area of a
// received message is full, the message is still passed on to the links; only
// its own entry waits, in a pair of files beside the sender's packet:
// "<packet base>_W.PAR" (records in the packet format, 48 bytes each) and
// "<packet base>_W.DAT" (their texts). A later run enters them, in order, before
// anything else of that sender, once the sysop has made room.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/file_io.h"
#include "exchange/packet_records.h"

namespace tolvara {

class WaitingEntries {
 public:
  // Enters one waiting record; false when its area is still full (it goes on
  // waiting).
  using Enter = std::function<bool(NetParRecord& record, std::string_view text)>;

  explicit WaitingEntries(IoErrors& io) : io_(io), par_(io), dat_(io) {}
  WaitingEntries(const WaitingEntries&) = delete;
  WaitingEntries& operator=(const WaitingEntries&) = delete;

  static std::string ParName(const std::string& packet_base) { return packet_base + "_W.PAR"; }
  static std::string DatName(const std::string& packet_base) { return packet_base + "_W.DAT"; }

  // Appends the record with its text (the text first: a run stopped in between
  // leaves only unused bytes). The files stay open until Close.
  void Add(const std::string& packet_base, NetParRecord record, std::string_view text);
  void Close();

  // True when records of this packet base wait.
  static bool Any(const std::string& packet_base);

  // Hands every waiting record to `enter` in order; those it refuses go on
  // waiting in their order, the files go once none is left. Returns the number
  // entered.
  std::size_t EnterAll(const std::string& packet_base, const Enter& enter);

 private:
  IoErrors& io_;
  std::string open_base_;
  File par_, dat_;
  std::uint64_t dat_size_ = 0;
};

}  // namespace tolvara
