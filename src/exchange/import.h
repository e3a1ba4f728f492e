// Import of received packets: a neighbour's packet for this box arrives as one
// archive (LinkFileBase(sender, own box) + ".ZIP" in the exchange directory).
// The import unpacks it, opens the three packet files (.par records, .dat texts,
// .sta status records), reads the records one by one with a plausibility check of
// each record and its text, and removes the packet files when the distribution
// is done, keeping the archive under "<sender code>$$$$.ZIP". Packets left over
// from an earlier run (after a power failure or a crash) are found at start-up
// and distributed then.
//
// Received bytes are never trusted: a record cut short, an unknown kind, a text
// outside .dat, an overlong length or a text that does not start like a message
// is skipped with its report line, and the rest of the packet is still read. A
// packet file that is not a plain file (a link unpacked from an archive) is
// removed unread, so nothing outside the exchange directory is read or deleted.
//
// What one packet may cost is bounded, so that a small archive cannot fill the
// disk, the memory or the log: its members together inflate to at most
// kMaxExpansion times the archive plus kExpansionFloor, its texts together to
// at most twice .dat plus kTextSlack, and its record faults are logged up to
// kReportLinesPerPacket lines. A packet past a bound, or one whose member is
// damaged, is refused there with one report line; what was read before stays
// distributed and the archive is kept as "<first 4>!!!!<ext>" for the sysop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/file_io.h"
#include "exchange/zip_packet.h"
#include "exchange/packet_records.h"
#include "exchange/waiting_entries.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"
#include "util/byte_buffer.h"

namespace tolvara {

class Clock;
class Console;

class PacketImport {
 public:
  // Runs the unpack command on an archive (full path); Packer::Unpack in the
  // program. True when it extracted the members to disk; false (or no unpacker)
  // when the members are read from the archive in the process.
  // The members are extracted into `dir`, a fresh directory of the import's own.
  using Unpacker = std::function<bool(const std::string& archive_path, const std::string& dir)>;
  // Free bytes of the file system of a directory (statvfs by default).
  using FreeSpace = std::function<std::uint64_t(const std::string& dir)>;
  // Distributes the packet of one sender (Verteilen), for the leftover import.
  using Distributor = std::function<void(std::uint8_t sender)>;

  static constexpr std::uint16_t kMaxTextLength = 16383;
  static constexpr std::size_t kJunkDumpBytes = 61;
  static constexpr int kEsc = 27;
  static constexpr std::uint32_t kPromptMs = 5000;
  static constexpr std::size_t kWindowBytes = 1 << 20;
  static constexpr std::size_t kParBlockRecords = 1024;
  // The mark's contents: the .par offset up to which the packet is done (8
  // bytes) and the record just before it (48 bytes).
  static constexpr std::size_t kProgressMarkSize = 8 + NetParRecord::kSize;
  static constexpr std::size_t kStaBlockRecords = 4096;
  // Real packets pack to a third or a half of their size; a member set that
  // inflates to more than this is refused before anything is read.
  static constexpr std::uint64_t kMaxExpansion = 100;
  static constexpr std::uint64_t kExpansionFloor = 1u << 20;
  // Texts of a well-formed packet never overlap: their sum stays within .dat.
  static constexpr std::uint64_t kTextSlack = 64u << 10;
  static constexpr std::size_t kReportLinesPerPacket = 100;
  // The copy of .dat for texts out of order must leave this much space free.
  static constexpr std::uint64_t kSpillReserve = 64u << 20;

  PacketImport(const DeliveryNet& net, const DeliveryServices& services, IoErrors& io,
               Unpacker unpack, std::string net_io_path);
  ~PacketImport();

  void set_net(const DeliveryNet& net) { net_ = &net; }

  // Asked for each record that passed its checks, before its text is read:
  // false when nothing will use the text (a duplicate, found from the record
  // alone). Such a text is then neither read nor checked, and ReadNetRecord
  // gives the record with an empty text (text_length stays the record's).
  using TextWanted =
      std::function<bool(const NetParRecord&, std::span<const std::uint8_t, NetParRecord::kSize>)>;
  void set_text_wanted(TextWanted wanted) { text_wanted_ = std::move(wanted); }

  // The received archive's full path, set by the receiving step of a connection
  // (and by the leftover import).
  void set_received_archive(std::string path) { archive_path_ = std::move(path); }
  const std::string& received_archive() const { return archive_path_; }
  // Packed: the packet to distribute is still an archive (false for a bare .par).
  bool packed() const { return packed_; }
  void set_packed(bool packed) { packed_ = packed; }

  // UnpackPacket: the unpack command on the received archive (profiler
  // "Entpacken"); without one, the next OpenReceivedPacket reads the archive.
  void UnpackPacket();

  // OpenReceivedPacket: opens the packet of `sender`; false (after the report
  // line "<base>.PAR nicht da.") when there is no .par file.
  bool OpenReceivedPacket(std::uint8_t sender);
  bool packet_open() const { return open_; }

  enum class ReadResult { kOk, kSkip, kEnd };
  // ReadNetRecord: the next record and its text (valid until the next call).
  // kSkip: the record failed a check (its report is written); kEnd: no more.
  // `raw` receives the record's 48 bytes as read.
  ReadResult ReadNetRecord(NetParRecord* record, std::string_view* text,
                           std::array<std::uint8_t, NetParRecord::kSize>* raw = nullptr);

  // The status records of .sta in order, read in blocks; a cut last record is
  // reported and left out. A member from the archive is checked whole (size and
  // CRC) before the first record is handed on: a damaged one gives none.
  void ForEachStatusRecord(const std::function<void(const StatusRecord&)>& apply);

  // One more report line about a faulty record of this packet may be written
  // (false past kReportLinesPerPacket; the rest is counted and summed up in one
  // line when the packet is finished).
  bool TakeReportLine();
  // The packet was refused at a bound or a damaged member.
  bool refused() const { return refused_; }
  // The most bytes the packet's read buffers held at once.
  std::size_t peak_buffer_bytes() const { return peak_buffer_; }
  void set_free_space(FreeSpace free_space) { free_space_ = std::move(free_space); }

  // The mark of a distribution under way ("<base>.IMP"): made before the first
  // record of the packet is passed on or entered, removed once the packet is
  // done. True when it was there already: a run stopped inside this packet, and
  // what it passed on may not have been written. The mark also holds how far
  // the packet was done (WriteProgressMark); an empty mark means from the start.
  bool MarkDistributionBegun();
  void ClearDistributionMark();

  // The .par offset of the record ReadNetRecord reads next.
  std::uint64_t next_record_at() const { return par_buffer_at_ + par_pos_; }
  // Notes in the mark that every record before `done_at` is done (entered, or
  // waiting, and its copies for the links written); `last_done` is the record
  // just before it, which tells this packet from a later one of the same name.
  void WriteProgressMark(std::uint64_t done_at,
                         const std::array<std::uint8_t, NetParRecord::kSize>& last_done);
  // After MarkDistributionBegun found a mark: skips the records it names as
  // done. Returns how many; 0 with nothing skipped when the mark names none, or
  // when it does not fit this packet (then the packet is opened afresh, so
  // nothing is lost and what is found entered is passed on again).
  std::uint64_t SkipDoneRecords(std::uint8_t sender);

  // FinishReceivedPacket: deletes .par, .dat and .sta; an archive is renamed to
  // the first 4 characters of its name + "$$$$" + its extension ("!!!!" for a
  // refused packet, so that it is neither read again nor replaced by the next).
  void FinishReceivedPacket();

  // LeavePacket: the distribution stopped inside the packet (a stop signal, an
  // error): the packet's files and the archive stay under their names with the
  // mark, and the next start goes on where the mark says.
  void LeavePacket() {
    ReportSuppressed();
    CloseFiles();
  }

  // ImportLeftovers: every neighbour (uplink or downlink, not switched off), in
  // box-number order, whose packet files (.PAR, .ZIP or .ARC) lie in the exchange
  // directory gets them distributed through `distribute`. Outside the import-only
  // mode the operator may refuse each with ESC within 5 seconds (asked only when
  // a keyboard is there).
  void ImportLeftovers(bool import_only, Console& console, Clock& clock,
                       const Distributor& distribute);

  const std::string& base_name() const { return base_; }
  // The path and base name of the packet of `sender` ("" when the box code
  // would lead out of the exchange directory).
  std::string PacketBase(std::uint8_t sender) const;
  // Entries waiting for room in a full area, beside the packets.
  WaitingEntries& waiting() { return waiting_; }
  const std::string& net_io_path() const { return net_io_path_; }

 private:
  std::string MsgIdShown(std::uint8_t kind, MsgId id) const;
  void CloseFiles();
  // Renames the received archive to "<first 4><mark><ext>" after its
  // distribution ("$$$$") or refusal ("!!!!").
  void FileArchive(const char* mark = "$$$$");
  std::string ArchiveFiledAs(const char* mark) const;
  // Refuses the packet: one report line `what` + "; " + `consequence`, and the
  // archive will be kept; no record is read after this.
  void Refuse(const std::string& what, const std::string& consequence);
  // The packet's members in an archive directory: a refusal text when two have
  // the same name or together they inflate past the bound, else "".
  std::string CheckArchiveMembers(const ZipReader& zip, const std::string& shown,
                                  std::uint64_t archive_bytes) const;
  // The unpack command into a private directory; the packet's own members
  // (plain files only) are then moved into the exchange directory.
  bool UnpackPrivately();
  void ReportSuppressed();
  void NotePeak(std::size_t bytes);
  void FillParBuffer();
  // Makes `length` bytes of .dat at `offset` available at text_ptr_.
  bool ReadText(std::uint32_t offset, std::uint16_t length);
  // The existing packet file `name` when it is a plain file; a link or other
  // special file is removed and "" returned.
  std::string PlainPacketFile(const std::string& name);
  // Opens the packet's members in the received archive (OpenReceivedPacket
  // without an unpack command).
  bool OpenArchivePacket(const std::string& shown);
  bool ParRead(std::uint8_t* dst, std::size_t n, std::size_t* got);
  // The window over .dat from the archive's stream (or its spilled copy).
  bool FillWindowFromArchive(std::uint64_t offset, std::uint64_t end);
  bool SpillDat();
  // Refuses the rest of the packet after a read error of the .dat member.
  void DatDamaged();

  const DeliveryNet* net_;
  const DeliveryServices& s_;
  IoErrors& io_;
  Unpacker unpack_;
  std::string net_io_path_;
  std::string archive_path_;
  bool packed_ = true;
  bool read_archive_ = false;  // the archive's members are read in the process

  bool open_ = false;
  std::string base_;
  std::string par_path_, dat_path_, sta_path_;
  File par_file_;
  std::vector<std::uint8_t> par_;  // a block of .par records
  std::size_t par_pos_ = 0;
  bool par_eof_ = false;
  std::uint64_t par_buffer_at_ = 0;  // .par offset of par_[0]
  File dat_;
  std::uint64_t dat_size_ = 0;
  ByteBuffer window_;  // a block of .dat
  std::uint64_t window_start_ = 0;
  const char* text_ptr_ = "";
  // The packet in the archive: .par and .dat are streams read side by side.
  ZipReader zip_;
  std::unique_ptr<ZipMemberStream> par_stream_, dat_stream_;
  std::optional<ZipMemberInfo> sta_member_;
  int dat_spill_fd_ = -1;
  WaitingEntries waiting_;
  // The mark as found at MarkDistributionBegun (empty: from the start).
  std::string mark_found_;
  FreeSpace free_space_;
  TextWanted text_wanted_;
  bool archive_refused_ = false;  // by the unpack step: nothing to open
  bool refused_ = false;
  std::uint64_t text_bytes_ = 0;  // of the texts read so far
  std::size_t report_lines_ = 0;
  std::size_t suppressed_ = 0;
  std::size_t peak_buffer_ = 0;
};

// "Mülldaten: " dump: the first bytes of a text, each byte below 32 shown as
// "<" its decimal value ">".
std::string JunkDump(std::string_view text, std::size_t max_bytes);

}  // namespace tolvara
