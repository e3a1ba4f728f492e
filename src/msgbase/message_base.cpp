// The message areas, the user file and the indexes over them.
#include "msgbase/message_base.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/fatal.h"
#include "util/fatal_handler.h"

namespace tolvara {

namespace {

constexpr int kErrIndexTooLarge = 92;
constexpr int kErrNewMessageUnreadable = 100;

// A file's date-time for the "is the index current" test: packed DOS form, so
// times are compared at the same 2-second resolution the files always had.
std::uint32_t FileStamp(const std::string& path) {
  std::uint32_t packed = 0;
  if (!FileDosDateTime(FindFileNoCase(path), &packed)) return 0;
  return packed;
}

}  // namespace

MsgBaseSettings MsgBaseSettings::InDirectory(const std::string& dir) {
  MsgBaseSettings s;
  s.pers_path = s.allg_path = s.user_path = dir;
  return s;
}

std::string AreaFileName(char area, std::string_view ext) {
  return std::string(area == kAreaPers ? "MSG-PERS." : "MSG-ALLG.") + std::string(ext);
}

bool IndexFilesWantedAt(int exit_code) {
  // A full area (94) ends the program cleanly: the indexes are in step with the
  // files, and the next run needs them to go on quickly.
  return exit_code == 0 || (exit_code >= 50 && exit_code <= 79) || exit_code == kErrAreaFull ||
         exit_code == 255;
}

MessageBase::MessageBase(Console& console, Clock& clock, LineSink log, MsgBaseSettings settings)
    : console_(console), clock_(clock), log_(std::move(log)), settings_(std::move(settings)) {
  buffer_.resize(kReadBufferRecords);
}

MessageBase::~MessageBase() {
  try {
    CloseArea();
  } catch (...) {  // End has written everything; a destructor must not throw
  }
  user_file_.Close();
}

int MessageBase::Slot(char area) {
  const int slot = AreaSlot(area);
  if (slot < 0) RaiseRangeError(static_cast<unsigned char>(area), 'A', 'P');
  return slot;
}

std::string MessageBase::AreaDir(char area) const {
  return Slot(area) == 0 ? settings_.pers_path : settings_.allg_path;
}

std::string MessageBase::AreaPath(char area, std::string_view ext) const {
  return AreaDir(area) + AreaFileName(area, ext);
}

std::string MessageBase::UserFilePath() const { return settings_.user_path + kUserFileName; }

void MessageBase::IoFatal(int code, const BaseFile& file) {
  log_(file.error_line());
  RaiseError(code);
}

// ---- message areas ----

void MessageBase::CountParRecords() {
  std::uint64_t size = 0;
  if (int rc = par_.Size(&size)) IoFatal(rc, par_);
  par_records_ = static_cast<std::uint32_t>(size / ParRecord::kSize) + PendingRecords();
  // Said once per torn tail, not at every look at the area's size.
  if (size % ParRecord::kSize != 0 && size != reported_torn_size_) {
    reported_torn_size_ = size;
    log_(par_.path() + ": " + std::to_string(size % ParRecord::kSize) +
         Cp(" Bytes hinter dem letzten vollständigen Satz werden ignoriert.\a"));
  }
}

void MessageBase::OpenAreaFiles(char area) {
  const std::string par_path = AreaPath(area, "PAR");
  const std::string dat_path = AreaPath(area, "DAT");
  if (int rc = par_.Open(par_path, BaseFile::Mode::kShared)) IoFatal(rc, par_);
  if (int rc = dat_.Open(dat_path, BaseFile::Mode::kShared)) {
    par_.Close();
    IoFatal(rc, dat_);
  }
  open_area_ = area;
  par_path_[Slot(area)] = par_.path();
  if (!repair_checked_[Slot(area)]) {
    repair_checked_[Slot(area)] = true;
    RepairLastRecord();
  }
  CountParRecords();
}

// ---- locks ----

int MessageBase::WaitForLock(BaseFile& file, BaseFile::LockKind kind) {
  constexpr std::uint32_t kPauseMs = 100;
  for (std::uint32_t waited = 0;; waited += kPauseMs) {
    const int rc = file.Lock(kind);
    if (rc != kSharingViolation || waited >= settings_.lock_wait_ms) return rc;
    clock_.SleepMs(kPauseMs);
  }
}

void MessageBase::LockAreaFiles(bool exclusive) {
  HandOver();
  const auto kind = exclusive ? BaseFile::LockKind::kExclusive : BaseFile::LockKind::kShared;
  if (int rc = WaitForLock(par_, kind)) IoFatal(rc, par_);
  if (int rc = WaitForLock(dat_, kind)) {
    par_.Lock(BaseFile::LockKind::kNone);
    IoFatal(rc, dat_);
  }
}

void MessageBase::UnlockAreaFiles() {
  // What another program may change from now on is read afresh.
  held_ = false;
  ForgetImage();
  dat_.Lock(BaseFile::LockKind::kNone);
  par_.Lock(BaseFile::LockKind::kNone);
}

MessageBase::AreaLock::AreaLock(MessageBase& base, bool exclusive) : base_(base) {
  if (base_.open_area_ == ' ') RaiseRangeError(0, 1, 0);
  // Kept over, a lock is taken exclusive at once: turning a shared lock into an
  // exclusive one later could wait on a reader that wants to do the same.
  if (base_.keep_open_) exclusive = true;
  const bool holding = base_.lock_depth_ > 0 || base_.held_;
  if (!holding || (exclusive && !base_.lock_exclusive_)) {
    base_.LockAreaFiles(exclusive);
    base_.lock_exclusive_ = exclusive;
  }
  base_.held_ = false;
  ++base_.lock_depth_;
}

MessageBase::AreaLock::~AreaLock() {
  if (base_.lock_depth_ > 0 && --base_.lock_depth_ == 0 && base_.open_area_ != ' ') {
    if (base_.keep_open_)
      base_.held_ = true;
    else
      base_.UnlockAreaFiles();
  }
}

void MessageBase::set_keep_open(bool keep) {
  keep_open_ = keep;
  if (!keep) CommitBatch();
}

void MessageBase::CommitBatch() {
  if (!held_ || lock_depth_ != 0 || open_area_ == ' ') return;
  WritePending();
  UnlockAreaFiles();
  handover_keys_ = {par_.LockKey(), dat_.LockKey()};
  released_at_ms_ = MonotonicMs();
}

void MessageBase::HandOver() {
  // A program blocked on the locks given up at the end of a batch gets them
  // before this program takes them again; otherwise the next batch would take
  // them before that program is even run. Looking (/proc/locks) costs a pause
  // of several ms in the kernel, so it is done only when the locks are taken
  // again soon after: later on, the woken program has had its turn.
  if (handover_keys_.empty()) return;
  const std::vector<std::string> keys = std::move(handover_keys_);
  handover_keys_.clear();
  if (MonotonicMs() - released_at_ms_ >= kHandOverMs) return;
  for (std::int64_t waited = 0; waited < kHandOverMs && LockWaitedFor(keys); ++waited)
    clock_.SleepMs(1);
}

void MessageBase::WritePending() {
  if (pending_dat_.empty() && pending_par_.empty()) return;
  int rc = 0;
  const BaseFile* failed = nullptr;
  if (!pending_dat_.empty()) {
    rc = dat_.WriteAt(pending_dat_at_, pending_dat_.data(), pending_dat_.size());
    if (rc != 0) failed = &dat_;
  }
  if (rc == 0 && !pending_par_.empty()) {
    rc = par_.WriteAt(static_cast<std::uint64_t>(pending_par_first_ - 1) * ParRecord::kSize,
                      pending_par_.data(), pending_par_.size());
    if (rc != 0) failed = &par_;
  }
  // Cleared either way: a failure ends the program, and nothing is tried twice.
  pending_dat_.clear();
  pending_par_.clear();
  if (failed != nullptr) IoFatal(rc, *failed);
}

const std::uint8_t* MessageBase::ImageRecord(std::uint32_t msg_nr) {
  if (!image_valid_) {
    // All whole records the area has now, in one read.
    WritePending();
    image_.resize(static_cast<std::size_t>(par_records_) * ParRecord::kSize);
    std::size_t got = 0;
    if (int rc = par_.ReadAt(0, image_.data(), image_.size(), &got)) IoFatal(rc, par_);
    image_.resize(got / ParRecord::kSize * ParRecord::kSize);
    image_valid_ = true;
  }
  const std::size_t at = static_cast<std::size_t>(msg_nr - 1) * ParRecord::kSize;
  return at + ParRecord::kSize <= image_.size() ? image_.data() + at : nullptr;
}

void MessageBase::RepairLastRecord() {
  AreaLock lock(*this, true);
  std::uint64_t par_size = 0;
  if (int rc = par_.Size(&par_size)) IoFatal(rc, par_);
  par_records_ = static_cast<std::uint32_t>(par_size / ParRecord::kSize);
  if (par_records_ == 0) return;
  const std::optional<ParRecord> last = ReadParAt(par_records_);
  std::uint64_t dat_size = 0;
  if (int rc = dat_.Size(&dat_size)) IoFatal(rc, dat_);
  if (!last || static_cast<std::uint64_t>(last->text_offset) + last->text_length <= dat_size)
    return;
  // Left by a run that ended between writing a header and its text: the text
  // is lost, so the message is dropped and enters again with its packet.
  log_(par_.path() + ": Msg " + std::to_string(par_records_) + " (Offset " +
       std::to_string(last->text_offset) + ", " + std::to_string(last->text_length) +
       " Bytes) hat keinen Text in " + dat_.path() + " (" + std::to_string(dat_size) +
       " Bytes), der Satz wird entfernt.\a");
  ForgetImage();
  if (int rc = par_.Truncate(static_cast<std::uint64_t>(par_records_ - 1) * ParRecord::kSize))
    IoFatal(rc, par_);
  buf_first_ = 1;
  buf_last_ = 0;
  single_.reset();
}

void MessageBase::ResPar(char area) {
  Slot(area);
  if (open_area_ != area) {
    CloseArea();
    OpenAreaFiles(area);
    buf_first_ = 1;
    buf_last_ = 0;
  } else {
    // Another program may have appended since: take the current size.
    CountParRecords();
  }
  file_pos_ = 0;
  cursor_ = 0;
}

void MessageBase::CloseArea() {
  if (open_area_ != ' ') WritePending();
  dat_.Close();
  par_.Close();
  open_area_ = ' ';
  lock_depth_ = 0;
  held_ = false;
  ForgetImage();
  buf_first_ = 1;
  buf_last_ = 0;
  single_.reset();
}

const ParRecord* MessageBase::FromBuffer(std::uint32_t msg_nr) const {
  if (msg_nr >= buf_first_ && msg_nr <= buf_last_) return &buffer_[msg_nr - buf_first_];
  return nullptr;
}

void MessageBase::FillBuffer(std::uint32_t first) {
  std::array<std::uint8_t, kReadBufferRecords * ParRecord::kSize> raw;
  std::size_t got = 0;
  AreaLock lock(*this, false);
  WritePending();
  if (int rc = par_.ReadAt(static_cast<std::uint64_t>(first - 1) * ParRecord::kSize, raw.data(),
                           raw.size(), &got))
    IoFatal(rc, par_);
  const std::size_t n = got / ParRecord::kSize;
  for (std::size_t i = 0; i < n; ++i)
    ParRecord::Decode(std::span(raw).subspan(i * ParRecord::kSize, ParRecord::kSize),
                      &buffer_[i]);
  buf_first_ = first;
  buf_last_ = first + static_cast<std::uint32_t>(n) - 1;
  file_pos_ = first - 1 + static_cast<std::uint32_t>(n);
}

std::optional<ParRecord> MessageBase::ReadParAt(std::uint32_t msg_nr) {
  std::array<std::uint8_t, ParRecord::kSize> raw;
  std::size_t got = 0;
  AreaLock lock(*this, false);
  const std::uint8_t* kept = keep_open_ ? ImageRecord(msg_nr) : nullptr;
  if (kept != nullptr) {
    std::copy(kept, kept + ParRecord::kSize, raw.begin());
    got = raw.size();
  } else {
    WritePending();
    if (int rc = par_.ReadAt(static_cast<std::uint64_t>(msg_nr - 1) * ParRecord::kSize,
                             raw.data(), raw.size(), &got))
      IoFatal(rc, par_);
  }
  file_pos_ = msg_nr - 1 + (got == raw.size() ? 1 : 0);
  ParRecord rec;
  if (!ParRecord::Decode(std::span(raw).first(got), &rec)) return std::nullopt;
  // What the file holds now also replaces an older copy in the buffer.
  if (msg_nr >= buf_first_ && msg_nr <= buf_last_) buffer_[msg_nr - buf_first_] = rec;
  return rec;
}

void MessageBase::ReadRecords(std::uint32_t first, std::uint32_t last,
                              const std::function<void(std::uint32_t, const ParRecord&)>& each) {
  std::array<std::uint8_t, kReadBufferRecords * ParRecord::kSize> raw;
  AreaLock lock(*this, false);
  WritePending();
  for (std::uint32_t nr = first; nr <= last;) {
    const std::uint32_t n = std::min<std::uint32_t>(last - nr + 1, kReadBufferRecords);
    std::size_t got = 0;
    if (int rc = par_.ReadAt(static_cast<std::uint64_t>(nr - 1) * ParRecord::kSize, raw.data(),
                             n * ParRecord::kSize, &got))
      IoFatal(rc, par_);
    const std::size_t records = got / ParRecord::kSize;
    if (records == 0) return;
    for (std::size_t i = 0; i < records; ++i, ++nr) {
      ParRecord rec;
      ParRecord::Decode(std::span(raw).subspan(i * ParRecord::kSize, ParRecord::kSize), &rec);
      each(nr, rec);
    }
  }
}

std::optional<ParRecord> MessageBase::NextPar() {
  if (open_area_ == ' ') return std::nullopt;
  ++cursor_;
  if (const ParRecord* r = FromBuffer(cursor_)) return *r;
  if (file_pos_ >= par_records_ || cursor_ > par_records_) return std::nullopt;
  FillBuffer(cursor_);
  if (const ParRecord* r = FromBuffer(cursor_)) return *r;
  return std::nullopt;
}

std::optional<ParRecord> MessageBase::PrevPar() {
  if (open_area_ == ' ' || cursor_ == 0) return std::nullopt;
  --cursor_;
  if (cursor_ == 0) return std::nullopt;
  if (const ParRecord* r = FromBuffer(cursor_)) return *r;
  if (cursor_ > par_records_) return std::nullopt;
  FillBuffer((cursor_ - 1) / kReadBufferRecords * kReadBufferRecords + 1);
  if (const ParRecord* r = FromBuffer(cursor_)) return *r;
  return std::nullopt;
}

std::optional<ParRecord> MessageBase::LastPar(char area) {
  ResPar(area);
  if (par_records_ == 0) return std::nullopt;
  single_ = ReadParAt(par_records_);
  if (!single_) return std::nullopt;
  cursor_ = par_records_;
  return single_;
}

std::optional<ParRecord> MessageBase::GetParDir(char area, char direction, std::uint16_t value) {
  if (value == 0) return std::nullopt;
  ResPar(area);
  std::uint32_t nr = value;
  if (direction == 'D') {
    nr = FirstMsgOfDay(area, value);
    if (nr == 0) {
      // No usable day table: the first record dated on or after the day.
      while (std::optional<ParRecord> r = NextPar())
        if (r->date >= value) return r;
      return std::nullopt;
    }
  }
  // A direct read always asks the file: the mailbox program may have rewritten
  // the record since the buffer was filled.
  if (par_records_ < nr) {
    file_pos_ = par_records_;
    return std::nullopt;
  }
  single_ = ReadParAt(nr);
  if (!single_) return std::nullopt;
  cursor_ = nr;
  return single_;
}

std::optional<ParRecord> MessageBase::GetParByNr(char area, std::uint16_t msg_nr) {
  std::optional<ParRecord> r = GetParDir(area, 'N', msg_nr);
  if (!r || r->msg_nr != msg_nr || r->kind == kKindDeleted) return std::nullopt;
  return r;
}

void MessageBase::PutPar(ParRecord& rec, int mode) {
  if (mode == 1) rec.changed = 1;
  if (mode == 2) rec.changed = 0;
  if (open_area_ == ' ') RaiseRangeError(rec.msg_nr, 1, 0);
  // A record goes to its own place or right behind the last one, never further.
  CheckedRange<std::uint16_t>(rec.msg_nr, 1, static_cast<std::int64_t>(par_records_) + 1);
  const auto bytes = rec.Encode();
  {
    AreaLock lock(*this, true);
    const std::uint32_t on_disk = par_records_ - PendingRecords();
    if (keep_open_ && rec.msg_nr > on_disk) {
      // A new header within a batch: gathered, written at the batch's end.
      if (pending_par_.empty()) pending_par_first_ = on_disk + 1;
      const std::size_t at =
          static_cast<std::size_t>(rec.msg_nr - pending_par_first_) * ParRecord::kSize;
      if (at == pending_par_.size())
        pending_par_.insert(pending_par_.end(), bytes.begin(), bytes.end());
      else
        std::copy(bytes.begin(), bytes.end(),
                  pending_par_.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      // An older header may come to point at new messages: they go first.
      WritePending();
      if (int rc = par_.WriteAt(static_cast<std::uint64_t>(rec.msg_nr - 1) * ParRecord::kSize,
                                bytes.data(), bytes.size()))
        IoFatal(rc, par_);
    }
    if (image_valid_) {
      // The kept copy of the headers follows the file.
      const std::size_t at = static_cast<std::size_t>(rec.msg_nr - 1) * ParRecord::kSize;
      if (at + ParRecord::kSize <= image_.size())
        std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
      else if (at == image_.size())
        image_.insert(image_.end(), bytes.begin(), bytes.end());
      else
        ForgetImage();
    }
  }
  ParRecord::Decode(bytes, &rec);  // rec.raw now holds what the file holds
  if (rec.msg_nr > par_records_) par_records_ = rec.msg_nr;
  if (rec.msg_nr >= buf_first_ && rec.msg_nr <= buf_last_) buffer_[rec.msg_nr - buf_first_] = rec;
  if (single_ && single_->msg_nr == rec.msg_nr) single_ = rec;
}

std::optional<ParRecord> MessageBase::ChangePar(char area, std::uint16_t msg_nr, int mode,
                                               const std::function<bool(ParRecord&)>& change) {
  if (open_area_ != area) ResPar(area);
  AreaLock lock(*this, true);
  CountParRecords();
  if (msg_nr == 0 || msg_nr > par_records_) return std::nullopt;
  const std::uint32_t file_pos = file_pos_;  // where NextPar goes on reading
  std::optional<ParRecord> r = ReadParAt(msg_nr);
  file_pos_ = file_pos;
  if (!r || r->msg_nr != msg_nr || r->kind == kKindDeleted) return std::nullopt;
  if (change(*r)) PutPar(*r, mode);
  return r;
}

std::string_view MessageBase::GetData(ParRecord& rec) {
  std::uint64_t size = 0;
  if (open_area_ == ' ') RaiseRangeError(rec.msg_nr, 1, 0);
  if (!pending_dat_.empty() || !pending_par_.empty()) {
    AreaLock lock(*this, true);
    WritePending();
  }
  if (int rc = dat_.Size(&size)) IoFatal(rc, dat_);
  std::size_t want = std::min<std::size_t>(rec.text_length, kTextBufferSize - 1);
  if (rec.text_offset > size || rec.text_offset + want > size) {
    const std::uint64_t avail = rec.text_offset > size ? 0 : size - rec.text_offset;
    log_(dat_.path() + ": Text von Msg " + std::to_string(rec.msg_nr) + " (Offset " +
         std::to_string(rec.text_offset) + ", " + std::to_string(rec.text_length) +
         " Bytes) reicht hinter das Dateiende (" + std::to_string(size) + " Bytes).\a");
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, avail));
  }
  std::size_t got = 0;
  if (want > 0) {
    AreaLock lock(*this, false);
    if (int rc = dat_.ReadAt(rec.text_offset, text_.data(), want, &got)) IoFatal(rc, dat_);
  }
  rec.text_length = static_cast<std::uint16_t>(got);
  text_[got] = '\x1a';
  return std::string_view(text_.data(), got);
}

std::array<char, MessageBase::kTextBufferSize>& MessageBase::ClearTextBuffer() {
  text_.fill(0);
  return text_;
}

std::uint16_t MessageBase::PutData(char area, ParRecord& rec, std::string_view text) {
  ResPar(area);
  // Number, MsgId and place are taken under the lock: the mailbox program may
  // have entered messages since the area was last looked at.
  AreaLock lock(*this, true);
  CountParRecords();
  const std::uint32_t nr = par_records_ + 1;
  if (nr > kMaxMessages)
    throw AreaFullError(area, PlaceText(std::source_location::current()), CaptureTraceback(0));
  CatchUpOpenArea(area);
  rec.msg_nr = static_cast<std::uint16_t>(nr);
  MsgIndex& idx = msg_index_[Slot(area)];
  if (rec.msg_id.serial == 0) {
    if (idx.last_own_serial() == 0) {
      // Not known yet: the serial of the newest own message of the area.
      for (std::optional<ParRecord> r = LastPar(area); r; r = PrevPar()) {
        if (r->msg_id.box == own_box_) {
          idx.set_last_own_serial(r->msg_id.serial);
          break;
        }
      }
      idx.set_seen(par_records_);
    }
    const std::uint16_t last = idx.last_own_serial();
    idx.set_last_own_serial(last == 65535 ? 1 : static_cast<std::uint16_t>(last + 1));
    rec.msg_id = MsgId{idx.last_own_serial(), own_box_};
  }
  rec.text_length = CheckedRange<std::uint16_t>(static_cast<std::int64_t>(text.size()));
  std::uint64_t dat_size = 0;
  if (int rc = dat_.Size(&dat_size)) IoFatal(rc, dat_);
  rec.text_offset =
      CheckedRange<std::uint32_t>(static_cast<std::int64_t>(dat_size + pending_dat_.size()));
  // The text first: a run ended before the header leaves only unused bytes.
  if (keep_open_) {
    if (pending_dat_.empty()) pending_dat_at_ = dat_size;
    pending_dat_.insert(pending_dat_.end(), text.begin(), text.end());
  } else if (int rc = dat_.WriteAt(dat_size, text.data(), text.size())) {
    IoFatal(rc, dat_);
  }
  PutPar(rec, 1);
  if (pending_dat_.size() + pending_par_.size() >= kPendingBytes) WritePending();
  single_ = rec;
  IndexAdd(area, rec);
  return rec.msg_nr;
}

std::uint16_t MessageBase::MsgEintragen(char area, ParRecord& rec, std::string_view text) {
  // One lock for the message and the links of the message it answers, so that
  // the mailbox program cannot change the answered message in between. The
  // area is counted again under the lock (PutData).
  if (open_area_ != area) ResPar(area);
  AreaLock lock(*this, true);
  if (!rec.ref_id.empty() && rec.answered_nr == 0) rec.answered_nr = FindMsgId(area, rec.ref_id);
  if (rec.answered_nr != 0 && rec.ref_id.empty()) {
    if (std::optional<ParRecord> d = GetParByNr(area, rec.answered_nr)) rec.ref_id = d->msg_id;
  }
  const std::uint16_t n = PutData(area, rec, text);
  if (rec.answered_nr == 0) return n;
  std::optional<ParRecord> d = GetParByNr(area, rec.answered_nr);
  if (!d) return n;
  const std::uint16_t old = d->last_answer;
  d->last_answer = n;
  ++d->answer_count;
  if (d->first_answer == 0) {
    d->first_answer = n;
    PutPar(*d, 0);
    return n;
  }
  PutPar(*d, 0);
  std::optional<ParRecord> self = GetParByNr(area, n);
  if (!self) RaiseError(kErrNewMessageUnreadable);
  self->prev_sibling = old;
  PutPar(*self, 0);
  rec = *self;
  if (std::optional<ParRecord> o = GetParByNr(area, old)) {
    o->next_sibling = n;
    PutPar(*o, 0);
  }
  return n;
}

// ---- user file ----

void MessageBase::OpenUserFile() {
  // Only read here: kept open, but locked (shared) only while a record is read.
  const std::string path = UserFilePath();
  if (int rc = user_file_.Open(path, BaseFile::Mode::kShared)) IoFatal(rc, user_file_);
  std::uint64_t size = 0;
  if (int rc = user_file_.Size(&size)) IoFatal(rc, user_file_);
  user_records_ = static_cast<std::uint32_t>(size / UserRecord::kSize);
  if (size % UserRecord::kSize != 0)
    log_(user_file_.path() + ": " + std::to_string(size % UserRecord::kSize) +
         Cp(" Bytes hinter dem letzten vollständigen Satz werden ignoriert.\a"));
  user_pos_ = 0;
}

void MessageBase::ResUL() {
  user_file_.Close();
  OpenUserFile();
}

std::optional<UserRecord> MessageBase::ReadUserRecord(std::uint32_t pos) {
  std::array<std::uint8_t, UserRecord::kSize> raw;
  std::size_t got = 0;
  if (int rc = WaitForLock(user_file_, BaseFile::LockKind::kShared)) IoFatal(rc, user_file_);
  const int rc = user_file_.ReadAt(static_cast<std::uint64_t>(pos) * UserRecord::kSize,
                                   raw.data(), raw.size(), &got);
  user_file_.Lock(BaseFile::LockKind::kNone);
  if (rc != 0) IoFatal(rc, user_file_);
  UserRecord u;
  if (!UserRecord::Decode(std::span(raw).first(got), &u)) return std::nullopt;
  return u;
}

std::optional<UserRecord> MessageBase::NextUserRecord() {
  if (!user_file_.is_open() || user_pos_ >= user_records_) return std::nullopt;
  return ReadUserRecord(user_pos_++);
}

std::optional<UserRecord> MessageBase::GetULD(int user_nr) {
  ResUL();
  if (user_nr < 1 || static_cast<std::uint32_t>(user_nr) > user_records_) {
    user_pos_ = user_records_;
    return std::nullopt;
  }
  user_pos_ = static_cast<std::uint32_t>(user_nr - 1);
  return NextUserRecord();
}

std::uint16_t MessageBase::UserRecordCount() {
  if (!user_file_.is_open()) {
    if (user_file_.Open(UserFilePath(), BaseFile::Mode::kShared) != 0) return 0;
    user_pos_ = 0;
  }
  std::uint64_t size = 0;
  if (user_file_.Size(&size) == 0)
    user_records_ = static_cast<std::uint32_t>(size / UserRecord::kSize);
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(user_records_, 65535));
}

// ---- indexes ----

void MessageBase::IndexAdd(char area, const ParRecord& rec) {
  MsgIndex& idx = msg_index_[Slot(area)];
  // Messages the mailbox program entered in between come first, so that the
  // entry lands at the record's own number.
  if (idx.valid() && rec.msg_nr > idx.count() + 1 && open_area_ == area) CatchUpOpenArea(area);
  switch (idx.Add(rec, own_box_)) {
    case MsgIndex::AddResult::kOverflow:
      log_(Cp("MsgIdx-Buffer übergelaufen."));
      break;
    case MsgIndex::AddResult::kGap:
      log_(std::string("MsgIdx[") + area + Cp("]: Msg ") + std::to_string(rec.msg_nr) +
           Cp(" passt nicht hinter ") + std::to_string(idx.count()) +
           Cp(", der Index wird nicht mehr benutzt."));
      break;
    default:
      break;
  }
}

std::uint32_t MessageBase::RecordsOnDisk(char area) {
  if (open_area_ == area) {
    std::uint64_t size = 0;
    if (par_.Size(&size) == 0)
      return static_cast<std::uint32_t>(size / ParRecord::kSize) + PendingRecords();
  }
  std::string& path = par_path_[Slot(area)];
  if (path.empty()) path = FindFileNoCase(AreaPath(area, "PAR"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    path.clear();
    return 0;
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size) / ParRecord::kSize);
}

void MessageBase::CatchUpOpenArea(char area) {
  MsgIndex& idx = msg_index_[Slot(area)];
  std::uint32_t from = 0;
  if (idx.allocated() && idx.valid()) {
    from = idx.count() + 1u;
  } else if (idx.seen() > 0) {
    from = idx.seen() + 1;  // only LastOwnSerial to follow
  } else {
    return;  // nothing known yet: PutData looks for the newest own message itself
  }
  if (from > par_records_) return;
  ReadRecords(from, par_records_, [&](std::uint32_t nr, const ParRecord& rec) {
    if (idx.valid()) {
      ParRecord at = rec;
      at.msg_nr = static_cast<std::uint16_t>(nr);  // its place, whatever the field says
      IndexAdd(area, at);
    } else {
      idx.Add(static_cast<std::uint16_t>(nr), rec, own_box_);
    }
  });
}

void MessageBase::CatchUpIndex(char area) {
  const MsgIndex& idx = msg_index_[Slot(area)];
  if (!idx.allocated() || !idx.valid() || RecordsOnDisk(area) <= idx.count()) return;
  ResPar(area);
  AreaLock lock(*this, false);
  CatchUpOpenArea(area);
}

std::uint16_t MessageBase::FindMsgId(char area, MsgId id) {
  CatchUpIndex(area);
  const MsgIndex& idx = msg_index_[Slot(area)];
  if (idx.valid()) return idx.Find(id);
  ResPar(area);
  while (std::optional<ParRecord> r = NextPar())
    if (r->msg_id == id) return static_cast<std::uint16_t>(cursor_);
  return 0;
}

std::uint16_t MessageBase::FirstMsgOfDay(char area, std::uint16_t day) {
  CatchUpIndex(area);
  return msg_index_[Slot(area)].FirstMsgOfDay(day);
}

void MessageBase::UserIndexAdd(const UserRecord& rec) {
  if (!user_index_.valid()) return;
  if (rec.number < 1) RaiseRangeError(rec.number, 1, UserIndex::kMaxCapacity);
  if (user_index_.Add(rec) == UserIndex::AddResult::kOverflow)
    log_(Cp("UserIdx-Buffer übergelaufen."));
}

void MessageBase::CatchUpUserIndex() {
  const std::uint32_t known = user_index_.count();
  if (UserRecordCount() <= known) return;
  // Users the mailbox program added during the run.
  for (user_pos_ = known; user_index_.valid();) {
    std::optional<UserRecord> u = NextUserRecord();
    if (!u) break;
    UserIndexAdd(*u);
  }
}

std::optional<UserIndexEntry> MessageBase::GetUserEntry(int user_nr) {
  if (user_nr < 1) RaiseRangeError(user_nr, 1, UserIndex::kMaxCapacity);
  if (user_index_.valid() && user_nr > user_index_.count()) CatchUpUserIndex();
  if (user_index_.valid()) {
    const UserIndexEntry* e = user_index_.Get(static_cast<std::uint16_t>(
        std::min(user_nr, static_cast<int>(UserIndex::kMaxCapacity) + 1)));
    if (e == nullptr) return std::nullopt;
    return *e;
  }
  std::optional<UserRecord> u = GetULD(user_nr);
  if (!u) return std::nullopt;
  return UserIndexEntry::FromRecord(*u);
}

bool MessageBase::MsgIndexFileCurrent(int slot, std::string* image) {
  const char area = AreaOfSlot(slot);
  const std::string idx_path = AreaPath(area, "IDX");
  if (!FileExistsNoCase(idx_path)) return false;
  const std::uint32_t idx_stamp = FileStamp(idx_path);
  if (idx_stamp < FileStamp(AreaPath(area, "DAT")) || idx_stamp < FileStamp(AreaPath(area, "PAR")))
    return false;
  if (ReadWholeFile(idx_path, image) != 0) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image->data());
  const std::uint16_t n = MsgIndex::FileEntryCount(std::span(bytes, image->size()));
  if (image->size() != MsgIndex::FileSize(n) || image->size() < MsgIndex::kFileFixedSize) {
    // Not a file this program wrote in one piece: say so, then rebuild.
    log_(FindFileNoCase(idx_path) + Cp(" ist beschädigt (") + std::to_string(image->size()) +
         " Bytes, erwartet " + std::to_string(MsgIndex::FileSize(n)) +
         "), der Index wird neu aufgebaut.");
    return false;
  }
  return image->size() == MsgIndex::FileSize(par_records_);
}

void MessageBase::BuildMsgIndex(int slot) {
  MsgIndex& idx = msg_index_[slot];
  if (idx.allocated()) return;
  const char area = AreaOfSlot(slot);
  ResPar(area);
  idx.Allocate(MsgIndex::ComputeCapacity(par_records_, settings_.reserve[slot],
                                         settings_.max_entries[slot]),
               TodayDayNumber(clock_), MsgIndex::Limit(settings_.max_entries[slot]));
  console_.Write(std::string("Msg-Index[") + area + "]:      ");
  std::string image;
  if (settings_.use_file[slot] && MsgIndexFileCurrent(slot, &image)) {
    console_.Write(Cp("\b\b\b\b\bwird eingelesen..."));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
    switch (idx.LoadFile(std::span(bytes, image.size()), own_box_)) {
      case MsgIndex::LoadResult::kLoaded:
        console_.Write("\r" + std::string(79, ' ') + "\r");
        return;
      case MsgIndex::LoadResult::kTooMany:
        console_.Write("\r\n");
        DeleteFileNoCase(AreaPath(kAreaPers, "IDX"));
        DeleteFileNoCase(AreaPath(kAreaAllg, "IDX"));
        RaiseError(kErrIndexTooLarge);
      case MsgIndex::LoadResult::kDamaged:
        break;  // cannot happen after the size test; rebuild anyway
    }
  }
  ResPar(area);
  while (std::optional<ParRecord> r = NextPar()) {
    r->msg_nr = static_cast<std::uint16_t>(cursor_);  // its place, whatever the field says
    IndexAdd(area, *r);
    if (cursor_ % 8 == 0) console_.Write("\b\b\b\b\b" + PadLeft(std::to_string(cursor_), 5));
  }
  console_.Write("\r" + std::string(79, ' ') + "\r");
}

void MessageBase::BuildUserIndex() {
  if (user_index_.allocated()) return;
  ResUL();
  std::uint32_t capacity = user_records_ + UserIndex::kReserve;
  if (capacity > UserIndex::kWarnCapacity) log_(Cp("\aACHTUNG! Userfile wird zu groß!\a"));
  capacity = std::min<std::uint32_t>(capacity, UserIndex::kMaxCapacity);
  user_index_.Allocate(static_cast<std::uint16_t>(capacity));
  console_.Write("UserIndex:      ");
  const std::string idx_path = settings_.user_path + kUserIndexFileName;
  if (settings_.use_user_file && FileExistsNoCase(idx_path) &&
      FileStamp(idx_path) >= FileStamp(UserFilePath())) {
    std::string image;
    if (ReadWholeFile(idx_path, &image) == 0 &&
        image.size() == UserIndex::FileSize(user_records_)) {
      console_.Write(Cp("\b\b\b\b\bwird eingelesen..."));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.data());
      if (user_index_.LoadFile(std::span(bytes, image.size())) ==
          UserIndex::LoadResult::kLoaded) {
        console_.Write("\r" + std::string(79, ' ') + "\r");
        return;
      }
      log_(FindFileNoCase(idx_path) + Cp(" ist beschädigt, der Index wird neu aufgebaut."));
      user_index_.Allocate(static_cast<std::uint16_t>(capacity));
    }
  }
  while (std::optional<UserRecord> u = NextUserRecord()) {
    if (u->number < 1) {
      // One damaged record must not stop the mail: say which, and leave it out
      // (on a line of its own, not behind the progress count).
      console_.Write("\r\n");
      log_(std::string(kUserFileName) + ": Satz " + std::to_string(user_pos_) +
           ": Usernummer " + std::to_string(u->number) +
           Cp(" ungültig, der Satz wird übergangen.\a"));
      continue;
    }
    UserIndexAdd(*u);
    if (user_pos_ % 2 == 0) console_.Write("\b\b\b\b\b" + PadLeft(std::to_string(user_pos_), 5));
  }
  console_.Write("\r" + std::string(79, ' ') + "\r");
}

void MessageBase::LoadIndexes() {
  BuildMsgIndex(0);
  BuildMsgIndex(1);
  BuildUserIndex();
  log_("");
}

int MessageBase::SaveMsgIndex(int slot, bool write) {
  MsgIndex& idx = msg_index_[slot];
  int rc = 0;
  if (write && settings_.use_file[slot] && idx.allocated() && idx.valid()) {
    const std::vector<std::uint8_t> image = idx.EncodeFile();
    const std::string path = AreaPath(AreaOfSlot(slot), "IDX");
    std::string error;
    rc = WriteWholeFile(path, image.data(), image.size(), &error);
    if (rc != 0) log_(error);
  }
  idx.Release();
  return rc;
}

int MessageBase::SaveUserIndex(bool write) {
  int rc = 0;
  if (write && settings_.use_user_file && user_index_.allocated() && user_index_.valid()) {
    const std::vector<std::uint8_t> image = user_index_.EncodeFile();
    const std::string path = settings_.user_path + kUserIndexFileName;
    std::string error;
    rc = WriteWholeFile(path, image.data(), image.size(), &error);
    if (rc != 0) log_(error);
  }
  user_index_.Release();
  return rc;
}

void MessageBase::End(int exit_code) {
  bool write = IndexFilesWantedAt(exit_code);
  // What a batch gathered reaches the files before their index; when it cannot,
  // no index is written (the next run builds them from the files).
  int failed = 0;
  try {
    CloseArea();
  } catch (const FatalError& e) {
    failed = e.code();
    write = false;
  }
  // Every index is saved and every file closed even when one write fails; the
  // first failure then ends the program with its code.
  if (int rc = SaveMsgIndex(0, write); failed == 0) failed = rc;
  if (int rc = SaveMsgIndex(1, write); failed == 0) failed = rc;
  if (int rc = SaveUserIndex(write); failed == 0) failed = rc;
  CloseArea();
  user_file_.Close();
  if (failed != 0) RaiseError(failed);
}

}  // namespace tolvara
