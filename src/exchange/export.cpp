// The export of new local messages: the comparison pass over each area and its
// baseline copy, one message or status at a time into the neighbours' packets.
#include "exchange/export.h"

#include <filesystem>
#include <system_error>

#include "config/dir_util.h"
#include "config/file_io.h"
#include "exchange/config_export.h"
#include "exchange/link_files.h"
#include "msgbase/base_file.h"
#include "msgbase/message_base.h"
#include "platform/clock.h"
#include "platform/fault_point.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "util/fatal.h"
#include "util/header_lines.h"

namespace tolvara {

namespace {

namespace fs = std::filesystem;

// Field lengths of sender and recipient taken from the header lines, as routing
// takes them.
constexpr std::size_t kAddressMax = kHeaderAddressMax;

std::uint8_t DistributionWord(const std::string& line) {
  std::string s = UpCase(Trim(line));
  if (!s.empty() && s.front() == '(') s.erase(0, 1);
  if (!s.empty() && s.back() == ')') s.pop_back();
  if (s == "LOKAL") return kDistLocal;
  if (s == "TOLVARA") return kDistNet;
  if (s == "NET") return kDistNetAndGateways;
  return 0;
}

std::string AreaBaseName(char area) { return area == kAreaAllg ? "MSG-ALLG" : "MSG-PERS"; }

// The existing file `name` in `dir` (any case), else the exact name there.
std::string PathIn(const std::string& dir, const std::string& name) {
  std::optional<std::string> found = FindEntryNoCase(dir + name);
  return found ? *found : dir + name;
}

// Sequential reader of a baseline copy, refilled in blocks.
class NetFileReader {
 public:
  NetFileReader(IoErrors& io, std::size_t block_records) : file_(io), block_(block_records) {}

  bool Open(const std::string& path) { return file_.OpenChecked(path, File::Access::kRead); }
  void Close() { file_.Close(); }
  const std::string& path() const { return file_.path(); }

  // The next record; nullopt at the end (a cut last record counts as the end).
  std::optional<ParRecord> Next(IoErrors& io) {
    if (pos_ >= count_) {
      buffer_.resize(block_ * ParRecord::kSize);
      std::size_t got = 0;
      io.CheckIO(file_.Read(buffer_.data(), buffer_.size(), &got));
      count_ = got / ParRecord::kSize;
      pos_ = 0;
      if (count_ == 0) return std::nullopt;
    }
    ParRecord r;
    ParRecord::Decode(std::span(buffer_).subspan(pos_ * ParRecord::kSize, ParRecord::kSize), &r);
    ++pos_;
    return r;
  }

 private:
  File file_;
  std::size_t block_;
  std::vector<std::uint8_t> buffer_;
  std::size_t count_ = 0;
  std::size_t pos_ = 0;
};

// Whether the area changed since its copy was made: the copy's date-time is
// earlier than the header file's. Date-times have a resolution of 2 seconds, so
// within the same step the exact times decide, and a header file of another size
// has changed whatever its date says: a message written just after an export
// must not wait for the next change of the area.
bool AreaChanged(std::int32_t net_date, std::int32_t par_date, const std::string& net_path,
                 const std::string& par_path) {
  if (net_date < par_date) return true;
  std::error_code e1, e2, e3, e4;
  const auto net_size = fs::file_size(net_path, e1);
  const auto par_size = fs::file_size(par_path, e2);
  if (!e1 && !e2 && net_size != par_size) return true;
  if (net_date == par_date) {
    const auto net_time = fs::last_write_time(net_path, e3);
    const auto par_time = fs::last_write_time(par_path, e4);
    if (!e3 && !e4) return !(net_time > par_time);
  }
  return false;
}

}  // namespace

std::uint8_t DistributionLineOf(std::string_view text) {
  std::size_t pos = 0;
  // The header lines end at the first empty line; without one there is no body.
  bool body = false;
  while (std::optional<std::string> l = ReadTextLine(text, &pos)) {
    if (l->empty()) {
      body = true;
      break;
    }
  }
  if (!body) return 0;
  std::optional<std::string> first, last;
  while (std::optional<std::string> l = ReadTextLine(text, &pos)) {
    if (!first) first = *l;
    if (!Trim(*l).empty()) last = *l;
  }
  std::uint8_t dist = first ? DistributionWord(*first) : 0;
  if (last) {
    if (std::uint8_t d = DistributionWord(*last)) dist = d;
  }
  return dist;
}

std::uint8_t DetermineDistribution(const ParRecord& p, std::string_view text,
                                   const std::optional<ParRecord>& answered) {
  std::uint8_t answered_dist = 0;
  if (answered) {
    answered_dist = answered->dist_or_status;
    // An answer to a message from the network, or to one whose answers are to
    // travel, travels as far as the network reaches.
    if (answered_dist == 0 && (answered->reply_flag != 0 || answered->sender < 0))
      answered_dist = kDistNetAndGateways;
  }
  if (std::uint8_t d = DistributionLineOf(text)) return d;
  std::uint8_t dist = answered ? answered_dist : 0;
  if (dist != 0) return dist;
  const bool has_ref = !(p.ref_id.serial == 0 && p.ref_id.box == 0);
  if (has_ref && answered) return 0;  // stays local
  return p.group_or_recipient != 0 ? kDistNetAndGateways : kDistLocal;
}

Exporter::Exporter(ExportContext ctx) : ctx_(std::move(ctx)) {}

std::string Exporter::AreaDir(char area) const {
  const MsgBaseSettings& s = ctx_.base->settings();
  return area == kAreaAllg ? s.allg_path : s.pers_path;
}

std::string Exporter::BoxName(std::uint8_t box) const {
  if (box == 0) return "#0";
  return ctx_.net->NameOrNumber(box);
}

std::string Exporter::IdText(MsgId id) const { return MsgIdText(id, BoxName(id.box)); }

bool Exporter::IsLocalBox(std::uint8_t box) const { return ctx_.net->local_box_set.Contains(box); }

std::uint8_t Exporter::UsableRoute(std::uint8_t box) const {
  if (box == 0) return 0;
  const std::uint8_t route = ctx_.net->boxes[box].route_box;
  // A switched-off link is still a route: its mail is held in the link's export
  // files (AppendToPacket) until the link is switched on again.
  if (route == 0 || route == ctx_.net->own_box) return 0;
  return route;
}

void Exporter::Write(std::string_view text) const { ctx_.services->log_write(text); }
void Exporter::Line(std::string_view text) const { ctx_.services->log_line(text); }

void Exporter::IoFatal(int code, const std::string& file) const {
  ctx_.io->RecordCode(code, file);
  ctx_.io->CheckIO(false);
  RaiseError(code);  // not reached: CheckIO ends the program
}

void Exporter::RestorePosition(char area, std::uint32_t position) {
  if (position != 0) ctx_.base->GetParDir(area, 'N', static_cast<std::uint16_t>(position));
}

// ---- ExportRun, ExportArea ----

void Exporter::ExportRun(std::uint16_t allg_from, std::uint16_t pers_from) {
  const DeliveryServices& s = *ctx_.services;
  s.profile_start("Export");
  ctx_.delivery->set_source_box(ctx_.net->own_box);
  if (ctx_.config_export != nullptr) {
    std::optional<std::string> net = FindEntryNoCase(AreaDir(kAreaAllg) + kAllgNetFile);
    const std::int32_t last = net ? ctx_.file_date_checked(*net, 0) : 0;
    ctx_.config_export->ExportConfigFiles(last);
  }
  Line(Cp("Export für allgemeine Msgs"));
  ExportArea(kAreaAllg, allg_from);
  Line(Cp("Export für persönliche Msgs"));
  ExportArea(kAreaPers, pers_from);
  ctx_.files->CloseAllLinkFiles();
  s.profile_end("Export");
}

void Exporter::ExportArea(char area, std::uint16_t resume_serial) {
  MessageBase& base = *ctx_.base;
  IoErrors& io = *ctx_.io;
  const std::string dir = AreaDir(area);
  const std::string name = AreaBaseName(area);
  const std::string par_path = PathIn(dir, name + ".PAR");
  const std::string net_path = PathIn(dir, name + ".NET");
  const std::uint16_t today = ctx_.services->today();
  area_ = area;
  if (area == kAreaAllg) exported_public_ = 0;

  // 1. The baseline copy; a box without one starts from the present state.
  const std::size_t block =
      static_cast<std::size_t>(settings_.msg_net_buf_kb) * 1024 / ParRecord::kSize;
  NetFileReader reader(io, block);
  if (!reader.Open(net_path)) {
    io.Clear();
    Line(name + ".NET wird angelegt.");
    base.CloseArea();
    std::string data;
    std::string error;
    if (int rc = ReadWholeFile(par_path, &data, &error)) IoFatal(rc, par_path);
    if (int rc = WriteWholeFile(net_path, data.data(), data.size(), &error)) IoFatal(rc, net_path);
    io.CheckIO(reader.Open(net_path));
  }

  // 2., 3.
  Line(name + ".PAR wird mit " + name + ".NET verglichen.");
  base.ResPar(area);
  const std::int32_t net_date = ctx_.file_date_checked(reader.path(), 0);
  const std::int32_t par_date = ctx_.file_date_checked(par_path, today);
  const bool changed = AreaChanged(net_date, par_date, reader.path(), par_path);

  // The records as this pass saw them become the new copy, so that a message
  // the mailbox program writes while the pass runs is new for the next export
  // rather than lost in a copy of the finished file.
  std::vector<std::uint8_t> seen;
  if (!changed && resume_serial == 0) {
    Line(Cp("  Keine Veränderung."));
  } else {
    seen.reserve(static_cast<std::size_t>(base.RecordCount()) * ParRecord::kSize);
    bool net_exhausted = false;
    bool par_exhausted = false;
    bool all_now = false;
    bool stopped = false;
    std::uint32_t count = 0;
    position_ = 0;
    while (!(net_exhausted && par_exhausted)) {
      std::optional<ParRecord> p = par_exhausted ? std::nullopt : base.NextPar();
      if (p) ++position_;
      par_exhausted = !p;
      bool matched = false;
      if (resume_serial != 0 && p && p->msg_id.box == ctx_.net->own_box &&
          p->msg_id.serial == resume_serial && static_cast<int>(p->date) >= today - 7) {
        Line(">>> JetztAlle");
        all_now = true;
      }
      std::optional<ParRecord> q;
      while (!net_exhausted && !matched) {
        q = reader.Next(io);
        if (!q)
          net_exhausted = true;
        else
          matched = !par_exhausted && q->msg_id == p->msg_id;
      }
      const bool is_new = (all_now || net_exhausted) && MessageBase::ParExists(p);

      if (area == kAreaPers) {
        if (is_new) ExportPersonal(*p);
        if (is_new || (matched && p->dist_or_status != q->dist_or_status)) ExportStatus(*p);
      } else if (is_new) {
        const std::int16_t sender = p->sender;
        if (sender == kUserNetwork || sender == kUserSystem || sender == 0) {
          if (IsLocalBox(p->msg_id.box))
            Line("<SendNr:" + std::to_string(sender) + ":" + IdText(p->msg_id) + ">");
        } else if (ExportPublic(*p)) {
          ++count;
          ++exported_public_;
          if (count > settings_.export_max) {
            net_exhausted = par_exhausted = stopped = true;
            ctx_.services->report_line("Export abgebrochen: mehr als " +
                                       std::to_string(settings_.export_max) + " Msgs!");
            ctx_.services->report_line("  Bitte fortsetzen mit TOLVARA EXPORT?   ab AllgMsg: " +
                                       std::to_string(p->msg_id.serial + 1) + ".");
          }
        }
      }
      if (p) {
        const auto bytes = p->Encode();
        seen.insert(seen.end(), bytes.begin(), bytes.end());
      }
    }
    // Stopped by ExportMax: the copy covers the whole file all the same (the
    // report names where to resume).
    if (stopped) {
      while (std::optional<ParRecord> p = base.NextPar()) {
        const auto bytes = p->Encode();
        seen.insert(seen.end(), bytes.begin(), bytes.end());
      }
    }
  }

  // 6.
  reader.Close();
  base.CloseArea();

  // 7. The new copy, written aside and renamed so that a failure never leaves a
  // half copy behind.
  if (changed) {
    Line("COPY " + name + ".PAR -> " + name + ".NET");
    const std::string temp = dir + name + ".NE$";
    if (int rc = WriteWholeFile(temp, seen.data(), seen.size())) IoFatal(rc, temp);
    std::error_code ec;
    FaultPoint(FileChange::kRename, reader.path());
    fs::rename(temp, reader.path(), ec);
    if (ec) IoFatal(DosCodeOfErrno(ec.value(), reader.path()), reader.path());
  }

  // 8. The copy's date-time is the time of the last export.
  if (area == kAreaAllg) {
    std::error_code ec;
    if (!fs::exists(reader.path(), ec)) {
      ctx_.services->report_line("Fehler: MSG-ALLG.NET nicht da");
    } else {
      fs::last_write_time(reader.path(), fs::file_time_type::clock::now(), ec);
      if (ec) ctx_.services->report_line("Fehler: MSG-ALLG.NET nicht da");
    }
  }
  position_ = 0;
}

// ---- one message ----

std::uint8_t Exporter::DistributionOf(ParRecord& p, std::string_view text) {
  std::optional<ParRecord> answered;
  if (p.answered_nr != 0) {
    answered = ctx_.base->GetParByNr(area_, p.answered_nr);
    RestorePosition(area_, position_ != 0 ? position_ : p.msg_nr);
  }
  return DetermineDistribution(p, text, answered);
}

bool Exporter::ExportPublic(ParRecord& p) {
  NetParRecord r;
  r.kind = p.kind;
  r.msg_id = p.msg_id;
  r.subject = p.subject;
  if (p.sender == 0 || p.sender == kUserNetwork) return false;
  const std::uint16_t group = p.group_or_recipient < 0 || !ctx_.net_group_of_local
                                  ? kNoGroup
                                  : ctx_.net_group_of_local(p.group_or_recipient);
  if (group >= kNoGroup) return false;

  Write("A" + IdText(p.msg_id));
  const std::string text(ctx_.base->GetData(p));
  r.SetNetGroup(group);
  r.ref_id = p.ref_id;
  if (p.dist_or_status == 0) {
    const std::uint8_t dist = DistributionOf(p, text);
    if (dist != 0) {
      p.dist_or_status = dist;
      ctx_.base->ChangePar(area_, p.msg_nr, 0, [dist](ParRecord& f) {
        if (f.dist_or_status != 0) return false;  // the mailbox program chose one
        f.dist_or_status = dist;
        return true;
      });
    }
  }
  r.distribution = p.dist_or_status;
  Write(" " + Visible(p.subject) + " -> ");

  bool exported = false;
  if (r.distribution == kDistNet || r.distribution == kDistNetAndGateways) {
    const DeliveryServices& s = *ctx_.services;
    const auto length = static_cast<std::uint32_t>(text.size());
    s.count_message(kNetKindPublic, ctx_.net->own_box, ctx_.net->own_box, length);
    s.count_group(group, length);
    r.text_length = static_cast<std::uint16_t>(text.size());
    const NetGroupEntry& entry = ctx_.net->Group(group);
    for (int i = 1; i <= ctx_.net->LinkCount(); ++i) {
      const std::uint8_t box = ctx_.net->links[static_cast<std::size_t>(i - 1)];
      const DeliveryNet::Box& b = ctx_.net->boxes[box];
      // Public mail is not held for a switched-off link: the link misses it as
      // it misses what the distribution passes on.
      if (b.link_off) continue;
      if (entry.Carries(i)) ctx_.delivery->Deliver(box, r, text);
    }
    if (!IsLocalBox(p.msg_id.box)) Write("<Export:Sender:" + std::to_string(p.sender) + ">");
    exported = true;
  } else {
    Write("(lokal)");
  }
  Line();
  return exported;
}

void Exporter::ExportPersonal(ParRecord& p) {
  // Only mail written here for another box leaves: received mail, the sysop
  // report and mail between local users are not sent again.
  if (!IsLocalBox(p.msg_id.box) || p.group_or_recipient != kUserNetwork) return;
  Write("P" + IdText(p.msg_id) + " ");
  NetParRecord r;
  r.kind = p.kind;
  r.msg_id = p.msg_id;
  r.subject = p.subject;
  const std::string text(ctx_.base->GetData(p));
  std::size_t pos = 0;
  std::string from, to;
  HeaderFromTo(text, &pos, &from, kAddressMax, &to, kAddressMax);
  const std::uint8_t dest = ctx_.resolve_address ? ctx_.resolve_address(to) : 0;
  r.target = dest;
  const std::uint8_t route = UsableRoute(dest);
  Write("Von: " + Visible(from) + " an: " + Visible(to) + " -> ");
  if (static_cast<std::int64_t>(text.size()) > settings_.lange_pers_msg)
    Write(" [" + std::to_string(text.size()) + " Bytes] ");
  if (route == 0) {
    Line("keine Verbindung zu Adressat-Box!");
    // The message is never tried again: the sysop must hear of it.
    ctx_.services->sysop_report("PM an " + Visible(to) +
                                (dest == 0 ? ": NICHT zustellbar!" : ": keine Verbindung!"));
    return;
  }
  const DeliveryServices& s = *ctx_.services;
  r.ref_id = p.ref_id;
  r.text_length = static_cast<std::uint16_t>(text.size());
  s.count_message(kNetKindPersonal, ctx_.net->own_box, ctx_.net->own_box,
                  static_cast<std::uint32_t>(text.size()));
  p.dist_or_status = kStatusSent;
  p.status_day = s.today();
  p.status_time = static_cast<std::uint16_t>(s.minute_of_day());
  ctx_.base->ChangePar(area_, p.msg_nr, 1, [&p](ParRecord& f) {
    f.dist_or_status = p.dist_or_status;
    f.status_day = p.status_day;
    f.status_time = p.status_time;
    return true;
  });
  ctx_.delivery->Deliver(route, r, text);
  if (ctx_.net->boxes[route].link_off) {
    Line(kHeldLogNote);
    s.sysop_report(HeldForLinkText(*ctx_.net, "PM an " + Visible(to), route));
  } else {
    Line();
  }
}

void Exporter::ExportStatus(ParRecord& p) {
  if (p.sender != kUserNetwork) return;
  // A clear changed flag: the status has been passed on already, or there is
  // none to pass on (mail the mass filter redirected to the sysop).
  if (p.changed == 0) return;
  StatusRecord st;
  st.kind = kNetKindPersonal;
  st.msg_id = p.msg_id;
  st.dest_box = p.msg_id.box;
  st.status = p.dist_or_status == kStatusUnread ? 'A' : static_cast<char>(p.dist_or_status);
  st.day = p.status_day;
  st.minute = p.status_time;
  const std::uint8_t route = ctx_.net->boxes[st.dest_box].route_box;
  // A switched-off link holds the status record like its mail.
  if (route == 0 || route == ctx_.net->own_box) return;
  Line("S" + IdText(p.msg_id) + " = " + std::string(1, st.status) + " " +
       DateTextOfDay(st.day) + " " + ClockText(st.minute));
  AppendStatus(route, st);
  // Passed on: the changed flag is cleared, unless the status changed again
  // since it was read (the next export passes that one on).
  ctx_.base->ChangePar(area_, p.msg_nr, 2, [&p](ParRecord& f) {
    return f.dist_or_status == p.dist_or_status && f.status_day == p.status_day &&
           f.status_time == p.status_time;
  });
}

// ---- the packet files ----

void Exporter::AppendToPacket(std::uint8_t from_box, std::uint8_t to_box,
                              const NetParRecord& record, std::string_view text) {
  // A switched-off link gets its files all the same: what is routed to it waits
  // there (LinkFiles warns on opening them) instead of vanishing.
  const DeliveryNet::Box& b = ctx_.net->boxes[to_box];
  const int link = b.link_nr;
  LinkFiles& files = *ctx_.files;
  files.OpenExport(link);
  Write(BoxName(to_box) + " ");
  NetParRecord r = record;
  ExchangeFile& dat = files.dat(link);
  ExchangeFile& par = files.par(link);
  const std::int64_t offset = dat.Size();
  if (offset < 0) IoFatal(dat.last_error() != 0 ? dat.last_error() : kIoFileNotOpen, dat.name());
  r.text_offset = static_cast<std::uint32_t>(offset);
  r.text_length = static_cast<std::uint16_t>(text.size());
  if (!dat.Append(text)) IoFatal(dat.last_error(), dat.name());
  const auto bytes = r.Encode();
  if (!par.Append(std::span<const std::uint8_t>(bytes))) IoFatal(par.last_error(), par.name());
  files.CountUse(link);
  if (r.kind != kNetKindFile)
    ctx_.services->count_message(r.kind, from_box, to_box, static_cast<std::uint32_t>(text.size()));
}

void Exporter::AppendStatus(std::uint8_t to_box, const StatusRecord& record) {
  const int link = ctx_.net->boxes[to_box].link_nr;
  LinkFiles& files = *ctx_.files;
  files.OpenStatus(link);
  ExchangeFile& sta = files.sta(link);
  const auto bytes = record.Encode();
  if (!sta.Append(std::span<const std::uint8_t>(bytes))) IoFatal(sta.last_error(), sta.name());
  files.CloseStatus(link);
}

// ---- ReadStatusCheck ----

void Exporter::ReadStatusCheck() {
  const DeliveryServices& s = *ctx_.services;
  Line();
  Line(Cp("Lesestatus-Check für persönliche Mitteilungen"));
  Line();
  MessageBase& base = *ctx_.base;
  base.ResPar(kAreaPers);
  const int now = s.minute_of_day();
  const int today = s.today();
  while (std::optional<ParRecord> p = base.NextPar()) {
    if (!MessageBase::ParExists(p)) continue;
    if (p->group_or_recipient != kUserNetwork || p->dist_or_status != kStatusSent) continue;
    const long hours = (static_cast<long>(today) - p->status_day) * 24 +
                       (static_cast<long>(now) - p->status_time) / 60;
    if (!(settings_.pm_verlust_min < hours && hours < settings_.pm_verlust_max)) continue;
    const std::string text(base.GetData(*p));
    std::size_t pos = 0;
    std::string from, to;
    HeaderFromTo(text, &pos, &from, kAddressMax, &to, kAddressMax);
    const std::uint8_t box = ctx_.resolve_address ? ctx_.resolve_address(to) : 0;
    s.report_line("P" + IdText(p->msg_id) + " -> " + BoxName(box) + " nicht angekommen(?) seit " +
                  std::to_string(hours) + " Stunden.");
  }
  base.CloseArea();
}

}  // namespace tolvara
