// The message base (module "vkdisk"): the mailbox program's two message areas
// ('P' MSG-PERS, 'A' MSG-ALLG: an 80-byte header per message in .PAR and the
// texts in .DAT), its user file MUSER.DAT, and the in-memory indexes built over
// them at start-up and saved to .IDX files at the end.
//
// One area is open at a time; opening the other closes it. Headers are read
// sequentially through a 64-record buffer or directly one by one. New messages
// are appended with a fresh MsgId (PutData) and linked into the reply chain of
// the message they answer (MsgEintragen, the entry point for other modules).
//
// The files belong to the mailbox program, which may run at the same time and
// must stay usable during a whole run: the files stay open here, but they are
// locked only for one operation at a time, shared while a record or text is
// read, exclusive while a message is entered or a record rewritten; MUSER.DAT
// is only ever read. A lock the mailbox program holds is waited for (a few
// seconds, `lock_wait_ms`) before it is a sharing violation. Because an area can
// grow between two operations, the index catches up with the area before it
// answers, and a new message takes its number and its MsgId under the lock.
//
// A message is entered text first, header second, so that a run killed in
// between leaves at most unused bytes at the end of .DAT; a last header whose
// text lies beyond the end of .DAT (left by an older order of writing) is
// dropped when the area is first opened in a run, with a log line.
//
// Failures of these files end the program: an "I/O Error " line to the log and
// RaiseError with the DOS-style code. Damaged data (a truncated record at the end
// of a file, a text offset beyond the end of .DAT, a damaged .IDX) is reported in
// the log and read around, never written past.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/base_file.h"
#include "msgbase/msg_index.h"
#include "msgbase/records.h"
#include "util/byte_buffer.h"
#include "util/fatal.h"

namespace tolvara {

class Clock;
class Config;
class Console;

// Settings of the message base, read under "Msg- und User-Index". Slot 0 is the
// personal area, slot 1 the public one.
struct MsgBaseSettings {
  std::string pers_path = "VUSK/";  // MittPersPath, ends in "/"
  std::string allg_path = "VUSK/";  // MittAllgPath
  std::string user_path = "VUSK/";  // UserPath
  std::array<std::uint16_t, 2> reserve = {2000, 10000};  // MsgIdxReservePers/Allg
  std::array<std::uint16_t, 2> max_entries = {0, 0};     // MsgIndexMaxPers/Allg
  std::array<bool, 2> use_file = {true, true};           // UseMsgIdxFilePers/Allg
  bool use_user_file = true;                             // UseUsrIdxFile
  // How long a lock held by another program is waited for before the sharing
  // violation 162 ends the operation (not a configuration key).
  std::uint32_t lock_wait_ms = 30000;
  // MsgSperreMaxMs: the longest a run of entries keeps the area's locks at a
  // stretch; the mailbox program waits no longer than this for them. 0 gives
  // them up after every operation.
  std::uint16_t batch_ms = 50;

  // The same settings with all three directories set to `dir` (ending in "/").
  static MsgBaseSettings InDirectory(const std::string& dir);
};

// Reads the index settings (the caller has named the module "vkdisk"); the paths
// are taken from the caller's path settings.
void ReadMsgBaseSettings(Config& config, MsgBaseSettings* settings);

// File names in their directories.
std::string AreaFileName(char area, std::string_view ext);  // "MSG-PERS" + "." + ext
inline constexpr const char* kUserFileName = "MUSER.DAT";
inline constexpr const char* kUserIndexFileName = "MUSER.IDX";

// The exit codes at which the index files are written.
bool IndexFilesWantedAt(int exit_code);

// A message area that holds kMaxMessages messages takes no more: entering one
// raises this (exit code 94) before anything is written, so the caller may stop
// cleanly and leave the rest for a run after the sysop has made room.
inline constexpr int kErrAreaFull = 94;
class AreaFullError : public FatalError {
 public:
  AreaFullError(char area, std::string place, std::vector<std::string> traceback)
      : FatalError(kErrAreaFull, std::move(place), std::move(traceback)), area_(area) {}
  char area() const { return area_; }

 private:
  char area_;
};

class MessageBase {
 public:
  using LineSink = std::function<void(std::string_view)>;

  static constexpr std::size_t kReadBufferRecords = 64;
  static constexpr std::size_t kTextBufferSize = 16384;
  static constexpr std::uint16_t kMaxMessages = 65534;

  // `log` receives the log lines (overflow notes, damaged files, I/O errors).
  MessageBase(Console& console, Clock& clock, LineSink log, MsgBaseSettings settings);
  ~MessageBase();
  MessageBase(const MessageBase&) = delete;
  MessageBase& operator=(const MessageBase&) = delete;

  // The own box's number (box byte of MsgIds issued here).
  void set_own_box(std::uint8_t box) { own_box_ = box; }
  std::uint8_t own_box() const { return own_box_; }
  const MsgBaseSettings& settings() const { return settings_; }

  // KeepOpen: set by a distribution run for its duration. While it is set, the
  // open area's locks, once taken, are kept from one operation to the next until
  // CommitBatch (or until the area is closed or KeepOpen cleared), and new
  // messages are written in large pieces before the locks go: a packet then
  // costs a lock and a few writes per batch, not six system calls per message.
  // The mailbox program sees the files only between batches, as before.
  void set_keep_open(bool keep);
  bool keep_open() const { return keep_open_; }
  // The end of a batch: gives up the locks kept over (the caller does this at
  // least every batch_ms, between two records).
  void CommitBatch();
  // Writes the batch's new messages now, keeping the locks: what a progress
  // mark names as entered must be on disk before the mark.
  void WriteBatch() { WritePending(); }
  // True while the open area's locks are kept over for a batch.
  bool batch_locked() const { return held_; }

  // ---- indexes ----
  // LoadIndexes: builds (or reads from .IDX) the index of 'P', of 'A', then the
  // user index; an empty line to the log.
  void LoadIndexes();
  void IndexAdd(char area, const ParRecord& rec);
  // FindMsgId: the newest message of the area with this MsgId (the oldest when
  // the index is not valid and the area is scanned), or 0.
  std::uint16_t FindMsgId(char area, MsgId id);
  std::uint16_t FirstMsgOfDay(char area, std::uint16_t day);
  void UserIndexAdd(const UserRecord& rec);
  // GetUserEntry: the user's index entry; without a valid user index read from
  // MUSER.DAT. nullopt for a user number past the end.
  std::optional<UserIndexEntry> GetUserEntry(int user_nr);
  const MsgIndex& msg_index(char area) const { return msg_index_[Slot(area)]; }
  const UserIndex& user_index() const { return user_index_; }
  std::uint16_t LastOwnSerial(char area) const { return msg_index_[Slot(area)].last_own_serial(); }

  // The end of the program: writes the .IDX files for the exit codes that want
  // them (0, 50..79, 94, 255) and valid indexes, releases the indexes and closes
  // the files; a failed write then ends the program with its code. Registered
  // by the driver as an end-of-program hook.
  void End(int exit_code);

  // ---- message areas ----
  void ResPar(char area);
  void CloseArea();
  char open_area() const { return open_area_; }
  // Number of complete records in the open area's .PAR when last counted.
  std::uint16_t RecordCount() const { return static_cast<std::uint16_t>(par_records_); }
  std::optional<ParRecord> NextPar();
  std::optional<ParRecord> PrevPar();
  std::optional<ParRecord> LastPar(char area);
  // direction 'D': value is a day number; any other direction: value is a MsgNr.
  std::optional<ParRecord> GetParDir(char area, char direction, std::uint16_t value);
  // The message, unless deleted or its record does not carry this MsgNr.
  std::optional<ParRecord> GetParByNr(char area, std::uint16_t msg_nr);
  static bool ParExists(const std::optional<ParRecord>& rec) {
    return rec.has_value() && rec->kind != kKindDeleted;
  }
  // PutPar: mode 1 sets the changed flag, 2 clears it, 0 leaves it; writes the
  // record at its MsgNr in the open area (at most one past the last record).
  void PutPar(ParRecord& rec, int mode);
  // Reads message `msg_nr` of `area` afresh, lets `change` alter it and writes it
  // back with PutPar(mode), all under one exclusive lock, so that what the
  // mailbox program changed since the header was read before is kept. `change`
  // returns false to leave the header as it is. The header as changed, nullopt
  // when the message is gone (deleted meanwhile). Reading the area on with
  // NextPar is not disturbed.
  std::optional<ParRecord> ChangePar(char area, std::uint16_t msg_nr, int mode,
                                     const std::function<bool(ParRecord&)>& change);
  // GetData: the text of the message (at most 16383 bytes, the record's length
  // lowered to match) followed by a byte 26 in the text buffer; the view does
  // not include the 26 and is valid until the next GetData.
  std::string_view GetData(ParRecord& rec);
  // ClearTextBuffer: the zero-filled text buffer, for composing a text in place.
  std::array<char, kTextBufferSize>& ClearTextBuffer();
  // PutData: appends a new message; returns its MsgNr.
  std::uint16_t PutData(char area, ParRecord& rec, std::string_view text);
  // MsgEintragen: PutData with the reply links; returns the new MsgNr.
  std::uint16_t MsgEintragen(char area, ParRecord& rec, std::string_view text);

  // ---- user file ----
  void ResUL();
  std::optional<UserRecord> NextUserRecord();
  std::optional<UserRecord> GetULD(int user_nr);
  // The number of records of MUSER.DAT now (0 when it cannot be opened).
  std::uint16_t UserRecordCount();

 private:
  static int Slot(char area);
  std::string AreaDir(char area) const;
  std::string AreaPath(char area, std::string_view ext) const;
  std::string UserFilePath() const;

  [[noreturn]] void IoFatal(int code, const BaseFile& file);
  void OpenAreaFiles(char area);
  void CountParRecords();
  std::optional<ParRecord> ReadParAt(std::uint32_t msg_nr);  // one record, no buffer
  // Within a batch the area's headers are read once into memory (under the
  // lock, which keeps every other writer out until the batch ends) and direct
  // reads are answered from there: a duplicate found in the index costs no read.
  const std::uint8_t* ImageRecord(std::uint32_t msg_nr);
  void ForgetImage() {
    image_.clear();
    image_valid_ = false;
  }
  // Within a batch new texts and headers are gathered and written in two
  // pieces (texts first): at the end of the batch, when kPendingBytes came
  // together, before the files are read and before an older header is
  // rewritten (it may point at the new ones).
  static constexpr std::size_t kPendingBytes = 1 << 20;
  void WritePending();
  std::uint32_t PendingRecords() const {
    return static_cast<std::uint32_t>(pending_par_.size() / ParRecord::kSize);
  }
  void FillBuffer(std::uint32_t first);
  const ParRecord* FromBuffer(std::uint32_t msg_nr) const;
  // Reads records first..last of the open area's .PAR straight from the file
  // (neither the buffer nor the cursor changes); `each` gets position and record.
  void ReadRecords(std::uint32_t first, std::uint32_t last,
                   const std::function<void(std::uint32_t, const ParRecord&)>& each);
  void RepairLastRecord();

  // Locks of the open area's .PAR and .DAT for one operation; nested scopes
  // share the outer lock (an exclusive one covers a shared one).
  class AreaLock {
   public:
    AreaLock(MessageBase& base, bool exclusive);
    ~AreaLock();
    AreaLock(const AreaLock&) = delete;
    AreaLock& operator=(const AreaLock&) = delete;
   private:
    MessageBase& base_;
  };
  void LockAreaFiles(bool exclusive);
  // Lets a program waiting for locks that a batch gave up have them first.
  static constexpr std::int64_t kHandOverMs = 100;
  void HandOver();
  void UnlockAreaFiles();
  // Takes a lock on `file`, waiting up to lock_wait_ms for another program to
  // give up its own; 0 or the error code (162 after the wait).
  int WaitForLock(BaseFile& file, BaseFile::LockKind kind);

  // The number of records of an area's .PAR on disk now, without opening it.
  std::uint32_t RecordsOnDisk(char area);
  // Brings the area's index (or, without a valid index, LastOwnSerial) up to
  // the records the area has now; the area must be open and locked.
  void CatchUpOpenArea(char area);
  // The same for a query: does nothing unless the area has grown.
  void CatchUpIndex(char area);
  void CatchUpUserIndex();
  std::optional<UserRecord> ReadUserRecord(std::uint32_t pos);

  void BuildMsgIndex(int slot);
  bool MsgIndexFileCurrent(int slot, std::string* image);
  void BuildUserIndex();
  // 0, or the DOS code of a failed write (its I/O line is logged).
  int SaveMsgIndex(int slot, bool write);
  int SaveUserIndex(bool write);
  void OpenUserFile();

  Console& console_;
  Clock& clock_;
  LineSink log_;
  MsgBaseSettings settings_;
  std::uint8_t own_box_ = 0;
  bool keep_open_ = false;

  std::array<MsgIndex, 2> msg_index_;
  UserIndex user_index_;

  char open_area_ = ' ';
  BaseFile par_, dat_;
  std::uint64_t reported_torn_size_ = 0;
  int lock_depth_ = 0;
  bool lock_exclusive_ = false;
  bool held_ = false;  // the locks are kept over between operations (KeepOpen)
  // The lock keys of the files a batch gave up last, until they are taken again.
  std::vector<std::string> handover_keys_;
  std::int64_t released_at_ms_ = 0;
  ByteBuffer image_;  // the open area's .PAR records, while held
  bool image_valid_ = false;
  std::vector<std::uint8_t> pending_dat_, pending_par_;
  std::uint64_t pending_dat_at_ = 0;     // .DAT offset of pending_dat_[0]
  std::uint32_t pending_par_first_ = 0;  // MsgNr of the first pending header
  std::array<bool, 2> repair_checked_ = {false, false};
  std::array<std::string, 2> par_path_;  // the .PAR names found on disk
  std::uint32_t par_records_ = 0;
  std::uint32_t file_pos_ = 0;  // record position of .PAR (0-based)
  std::vector<ParRecord> buffer_;
  std::uint32_t buf_first_ = 1, buf_last_ = 0;
  std::optional<ParRecord> single_;
  std::uint32_t cursor_ = 0;
  std::array<char, kTextBufferSize> text_{};

  BaseFile user_file_;
  std::uint32_t user_records_ = 0;
  std::uint32_t user_pos_ = 0;
};

}  // namespace tolvara
