// Verteilen and ApplyStatus.
#include "exchange/distribute.h"

#include "config/dir_util.h"
#include "exchange/link_files.h"
#include "msgbase/message_base.h"
#include "platform/clock.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/coding.h"

namespace tolvara {

PacketDistributor::PacketDistributor(PacketImport& import, Delivery& delivery, MessageBase& base,
                                     const DeliveryNet& net, const DeliveryServices& services,
                                     StatusAppender append_status,
                                     std::function<void()> close_link_files)
    : import_(import),
      delivery_(delivery),
      base_(base),
      net_(&net),
      s_(services),
      append_status_(std::move(append_status)),
      close_link_files_(std::move(close_link_files)),
      // Asked once per record: the coarse clock (a few ms) is exact enough.
      now_ms_(MonotonicMs) {
  import_.set_text_wanted(
      [this](const NetParRecord& record, std::span<const std::uint8_t, NetParRecord::kSize> b) {
        return TextWanted(record, b);
      });
}

bool PacketDistributor::TextWanted(const NetParRecord& record,
                                   std::span<const std::uint8_t, NetParRecord::kSize> bytes) {
  if (record.kind != kNetKindPublic || resumed_ || record.msg_id.box == delivery_.own_box())
    return true;
  std::array<std::uint8_t, NetParRecord::kSize> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  const std::uint16_t g = GroupOfNetPar(std::span<std::uint8_t, kNetParSize>(raw),
                                        [](std::string_view) {});
  if (net_->Group(g <= kNoGroup ? g : kNoGroup).local_group == kNoGroup) return true;
  return !delivery_.HoldsAlready(record);
}

bool PacketDistributor::BatchDue() const {
  return now_ms_() - batch_start_ >= base_.settings().batch_ms;
}

void PacketDistributor::CommitBatch() {
  base_.CommitBatch();
  if (batch_commit_) batch_commit_();
  MarkProgress();
  batch_start_ = now_ms_();
}

std::string PacketDistributor::IdText(MsgId id) const {
  return MsgIdText(id, net_->NameOrNumber(id.box));
}

namespace {

// The export files' write-behind for one packet: on from here, off at End or,
// when an error leaves the packet, at the end of the scope.
class WriteBehind {
 public:
  explicit WriteBehind(const std::function<void(bool)>& set) : set_(set) {
    if (set_) set_(true);
  }
  ~WriteBehind() {
    if (!on_ || !set_) return;
    try {
      set_(false);
    } catch (...) {  // the error that left the packet is the one to report
    }
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  void End() {
    if (!on_) return;
    on_ = false;
    if (set_) set_(false);
  }

 private:
  const std::function<void(bool)>& set_;
  bool on_ = true;
};

}  // namespace

void PacketDistributor::Verteilen(std::uint8_t source) {
  ProfileSection section(s_, "Verteilen");
  if (import_.packed()) import_.UnpackPacket();
  if (net_->boxes[source].is_uplink && uplink_hook_) uplink_hook_();
  // What waited of this sender comes before its new messages.
  EnterWaiting(source);
  if (!import_.OpenReceivedPacket(source)) {
    s_.log_line("Keine Mitteilungen empfangen.");
  } else {
    delivery_.set_source_box(source);
    if (begin_hook_) begin_hook_();
    resumed_ = import_.MarkDistributionBegun();
    const std::string packet = BaseNameOf(import_.base_name());
    if (resumed_) {
      const std::uint64_t done = import_.SkipDoneRecords(source);
      if (done > 0)
        s_.log_line(packet + ": Verteilung war unterbrochen, " + std::to_string(done) +
                    Cp(" Records waren fertig, schon Eingetragenes danach geht nochmals weiter."));
      else
        s_.log_line(packet + Cp(": Verteilung war unterbrochen, schon Eingetragenes geht "
                                "nochmals weiter."));
    }
    WriteBehind behind(export_write_behind_);
    base_.set_keep_open(true);
    done_at_ = import_.next_record_at();
    since_mark_ = 0;
    waiting_added_ = 0;
    batch_start_ = now_ms_();
    NetParRecord record;
    std::string_view text;
    std::array<std::uint8_t, NetParRecord::kSize> raw{};
    try {
      for (;;) {
        // A stop signal is seen here, between two records, within a record's time.
        s_.poll_stop();
        const PacketImport::ReadResult r = import_.ReadNetRecord(&record, &text, &raw);
        if (r == PacketImport::ReadResult::kEnd) break;
        // As read: the distribution mends an older sender's group in `raw`.
        const std::array<std::uint8_t, NetParRecord::kSize> as_read = raw;
        if (r == PacketImport::ReadResult::kOk) DistributeRecord(source, record, text, raw);
        done_at_ = import_.next_record_at();
        last_done_ = as_read;
        ++since_mark_;
        if (BatchDue())
          CommitBatch();
        else if (since_mark_ >= kProgressRecords)
          MarkProgress();
      }
    } catch (...) {
      // Every entry and copy gathered is written before the mark moves on; a
      // failure to write them leaves the mark where it was.
      try {
        base_.WriteBatch();
        behind.End();
        if (since_mark_ > 0) import_.WriteProgressMark(done_at_, last_done_);
      } catch (...) {  // the error that left the packet is the one to report
      }
      LeavePacket();
      throw;
    }
    import_.waiting().Close();
    s_.mass_filter_summary();
    {
      ProfileSection status(s_, "Status");
      import_.ForEachStatusRecord([this](const StatusRecord& st) {
        if (st.kind == kNetKindPersonal)
          ApplyStatus(st);
        else if (import_.TakeReportLine())
          s_.log_line(Cp("Status-Änderung ") + std::string(1, st.kind) + "?");
      });
    }
    if (waiting_added_ > 0)
      s_.log_line(packet + ": " + std::to_string(waiting_added_) + " Msgs warten auf Platz (" +
                  BaseNameOf(WaitingEntries::ParName(import_.base_name())) + ").");
    // Every copy for the links is written before the mark goes, and the mark
    // before the packet: a run stopped in between finds everything passed on.
    behind.End();
    import_.ClearDistributionMark();
    resumed_ = false;
    import_.FinishReceivedPacket();
    base_.set_keep_open(false);
    base_.CloseArea();
  }
  if (close_link_files_) close_link_files_();
  s_.log_flush();
}

void PacketDistributor::MarkProgress() {
  // The entries, then the copies for the links, then the mark: a run stopped in
  // between finds every record the mark names done entered and passed on.
  base_.WriteBatch();
  if (export_write_behind_) {
    export_write_behind_(false);
    export_write_behind_(true);
  }
  if (since_mark_ > 0) import_.WriteProgressMark(done_at_, last_done_);
  since_mark_ = 0;
}

void PacketDistributor::LeavePacket() {
  const std::string packet = BaseNameOf(import_.base_name());
  s_.log_line("");
  s_.report_line("Import von " + packet + " unterbrochen bei Record " +
                 std::to_string(done_at_ / NetParRecord::kSize + 1) +
                 Cp(", der Rest folgt im nächsten Lauf."));
  resumed_ = false;
  try {
    import_.waiting().Close();
  } catch (...) {  // the error that left the packet is the one to report
  }
  import_.LeavePacket();
  base_.set_keep_open(false);
  s_.log_flush();
}

void PacketDistributor::TellFull(char area) {
  if (told_full_.find(area) != std::string::npos) return;
  told_full_ += area;
  s_.log_line("");  // the line of the message that waits
  s_.report_line(AreaFileName(area, "PAR") + " ist voll (" +
                 std::to_string(MessageBase::kMaxMessages) + " Msgs): bitte Platz schaffen!");
  s_.report_line(Cp("Neue Msgs dafür warten und werden eingetragen, sobald Platz ist; die Links "
                    "bekommen sie trotzdem."));
}

bool PacketDistributor::EnterOwn(const NetParRecord& record, std::string_view text,
                                 const std::function<void()>& enter) {
  try {
    enter();
    return true;
  } catch (const AreaFullError& full) {
    // Nothing of the entry was written: the record waits with its text.
    if (!entering_waiting_) {
      import_.waiting().Add(import_.base_name(), record, text);
      ++waiting_added_;
    }
    s_.log_write("wartet ");
    TellFull(full.area());
    return false;
  }
}

void PacketDistributor::EnterWaiting(std::uint8_t sender) {
  const std::string base = import_.PacketBase(sender);
  if (base.empty() || !WaitingEntries::Any(base)) return;
  const std::uint8_t own = delivery_.own_box();
  delivery_.set_source_box(sender);
  base_.set_keep_open(true);
  entering_waiting_ = true;
  std::size_t entered = 0;
  try {
    // Once an area is found full, its later records wait too: their order stays.
    std::string full;
    entered = import_.waiting().EnterAll(base, [&](NetParRecord& record, std::string_view text) {
      s_.poll_stop();
      const char area = record.kind == kNetKindPersonal ? kAreaPers : kAreaAllg;
      if (record.kind != kNetKindFile && full.find(area) != std::string::npos) return false;
      bool done = true;
      if (record.kind != kNetKindPublic && record.kind != kNetKindStatus) {
        // Personal mail and file records take their usual way to this box.
        s_.log_write("(wartete) ");
        done = EnterOwn(record, text, [&] { delivery_.Deliver(own, record, text); });
        s_.log_line("");
      } else {
        delivery_.set_already_there(false);
        s_.log_write("A" + IdText(record.msg_id) + " " + record.subject + " -> (wartete) ");
        // Entered already (a run stopped before the waiting list was cut): "schon da.".
        if (delivery_.AdmitsLocally(record)) {
          done = EnterOwn(record, text, [&] { delivery_.EnterAdmitted(record, text); });
          s_.log_line("");
        } else if (!delivery_.already_there()) {
          s_.log_line("");
        }
      }
      if (!done) full += area;
      return done;
    });
  } catch (...) {
    entering_waiting_ = false;
    base_.set_keep_open(false);
    throw;
  }
  entering_waiting_ = false;
  base_.set_keep_open(false);
  base_.CloseArea();
  // Nothing entered: the full area was told already.
  if (entered > 0)
    s_.report_line(BaseNameOf(base) + ": " + std::to_string(entered) +
                   " wartende Msgs eingetragen" +
                   (WaitingEntries::Any(base) ? ", weitere warten noch." : "."));
  s_.log_flush();
}

void PacketDistributor::EnterAllWaiting() {
  for (int b = 1; b <= 255; ++b) {
    const DeliveryNet::Box& box = net_->boxes[static_cast<std::size_t>(b)];
    if (box.is_uplink || box.is_downlink) EnterWaiting(static_cast<std::uint8_t>(b));
  }
}

void PacketDistributor::DistributeRecord(std::uint8_t source, NetParRecord& record,
                                         std::string_view text,
                                         std::array<std::uint8_t, NetParRecord::kSize>& raw) {
  const DeliveryNet& net = *net_;
  const std::uint8_t own = delivery_.own_box();
  // The record's length: a duplicate's text may not have been read.
  const std::uint32_t length = record.text_length;
  bool forwarded = false;
  if (record.kind != kNetKindFile) s_.count_message(record.kind, source, source, length);
  if (record.kind == kNetKindPersonal) {
    ProfileSection pers(s_, "Pers-Msg");
    if (!EnterOwn(record, text, [&] { delivery_.Deliver(own, record, text); })) s_.log_line("");
    return;
  }
  ProfileSection pub(s_, "Allg-Msg");
  delivery_.set_already_there(false);
  s_.log_write("A" + IdText(record.msg_id) + " " + Visible(record.subject) + " -> ");
  // An older sender's record carries the group only in the word: mended here.
  const std::uint16_t g = GroupOfNetPar(std::span<std::uint8_t, kNetParSize>(raw), s_.log_write);
  record.target = raw[NetParRecord::kOffTarget];
  record.group_high = DecodeFixed16(raw.data() + NetParRecord::kOffGroupHigh);
  const std::uint16_t group = g <= kNoGroup ? g : kNoGroup;
  const NetGroupEntry& entry = net.Group(group);

  if (record.kind != kNetKindFile || group != 0) {
    // A message is entered here only after it was passed on: a run stopped in
    // between leaves it unentered, so the leftover import passes it on again
    // (the neighbours' duplicate check drops a second copy) instead of finding
    // it "schon da." and never passing it on. The checks come first: a duplicate
    // is not passed on. File records are never "schon da.".
    bool enter = false;
    if (entry.local_group != kNoGroup || record.kind == kNetKindFile) {
      forwarded = true;
      if (record.kind == kNetKindFile) {
        ProfileSection local(s_, "Msg lokal");
        EnterOwn(record, text, [&] { delivery_.Deliver(own, record, text); });
      } else {
        enter = delivery_.AdmitsLocally(record);
      }
    }
    // Entered by a run that stopped inside this packet: passed on again.
    const bool again =
        resumed_ && delivery_.already_there() && !enter && record.msg_id.box != own;
    if (again) s_.log_write("A" + IdText(record.msg_id) + " nochmals weiter -> ");
    if (!delivery_.already_there() || again) {
      {
        ProfileSection onward(s_, "Msg weiter");
        if (record.kind == kNetKindPublic) s_.count_group(group, length);
        for (int i = 1; i <= net.LinkCount(); ++i) {
          const std::uint8_t n = net.links[static_cast<std::size_t>(i - 1)];
          if (n == source || n == record.msg_id.box || net.boxes[n].link_off) continue;
          const bool pass = entry.Carries(i) ||
                            (record.kind == kNetKindFile && !net.no_exp_to.Contains(n));
          if (!pass) continue;
          delivery_.Deliver(n, record, text);
          forwarded = true;
        }
      }
      if (enter) {
        ProfileSection local(s_, "Msg lokal");
        EnterOwn(record, text, [&] { delivery_.EnterAdmitted(record, text); });
      }
      if (forwarded || again)
        s_.log_line("");
      else
        s_.log_line("NICHT eingetragen (Netzgruppe #" + std::to_string(g) + ")");
    }
    return;
  }
  // A file record meant for the box above: entered here and sent up.
  EnterOwn(record, text, [&] { delivery_.Deliver(own, record, text); });
  if (net.uplink != 0 && net.uplink != source) delivery_.Deliver(net.uplink, record, text);
  s_.log_line("");
}

void PacketDistributor::ApplyStatus(const StatusRecord& r) {
  const DeliveryNet& net = *net_;
  s_.log_write("S" + IdText(r.msg_id) + " " + std::string(1, r.status) + " " +
               DateTextOfDay(r.day) + " " + TwoDigits(r.minute / 60 % 100) + ":" +
               TwoDigits(r.minute % 60) + " -> ");
  if (net.local_box_set.Contains(r.dest_box)) {
    const std::uint16_t nr = base_.FindMsgId(kAreaPers, r.msg_id);
    std::optional<ParRecord> msg;
    if (nr != 0) {
      msg = base_.ChangePar(kAreaPers, nr, 1, [&r](ParRecord& m) {
        m.dist_or_status = static_cast<std::uint8_t>(r.status);
        m.status_day = r.day;
        m.status_time = r.minute;
        return true;
      });
    }
    if (!msg) {
      s_.log_line("nicht gefunden.");
      return;
    }
    s_.log_line("#" + std::to_string(nr));
    return;
  }
  const std::uint8_t route = net.boxes[r.dest_box].route_box;
  if (route != 0 && append_status_) append_status_(route, r);
  s_.log_line(net.NameOrNumber(r.dest_box) + " via " + net.NameOrNumber(route));
}

}  // namespace tolvara
