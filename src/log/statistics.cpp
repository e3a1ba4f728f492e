// The statistics module: counting during the run, and reading, appending and
// shrinking TL-MSG.DAT, TL-GRU.DAT and TL-TIM.DAT.
#include "log/statistics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "config/file_io.h"
#include "netdef/net_all_file.h"
#include "platform/fault_point.h"
#include "support/cp437.h"
#include "util/coding.h"

namespace tolvara {
namespace {

// Opens a statistics file for reading and writing (created when missing, its
// name matched without regard to case) and reads all of it.
std::vector<std::uint8_t> OpenAndRead(IoErrors& io, File& f, const std::string& path) {
  io.CheckIO(f.OpenAppend(path));
  std::uint64_t size = 0;
  io.CheckIO(f.Size(&size));
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  io.CheckIO(f.Seek(0));
  io.CheckIO(f.ReadExact(data.data(), data.size()));
  return data;
}

void WriteAt(IoErrors& io, File& f, std::size_t offset, std::span<const std::uint8_t> data) {
  io.CheckIO(f.Seek(offset));
  io.CheckIO(f.Write(data.data(), data.size()));
}

// Replaces `path` by a new file of `content`: written as `temp` first, then
// renamed over the old file in one step, so a failure leaves the old file and a
// run killed at any moment the old file or the new one, never neither (deleting
// the old file first, as DOS had to, would lose every record in between).
void ReplaceFile(IoErrors& io, const std::string& dir, const std::string& path,
                 const char* temp_name, const char* final_name,
                 std::span<const std::uint8_t> content) {
  const std::string temp = dir + temp_name;
  {
    File t(io);
    io.CheckIO(t.Create(temp));
    io.CheckIO(t.Write(content.data(), content.size()));
    io.CheckIO(t.Close());
  }
  {
    // A file someone holds is not replaced (162), as it would not be deleted.
    File old(io);
    io.CheckIO(old.OpenChecked(path, File::Access::kReadWrite));
  }
  const std::string target = dir + final_name;
  FaultPoint(FileChange::kRename, target);
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    io.RecordErrno(errno, temp);
    io.CheckIO(false);
  }
  // The old file under its name in other letters.
  if (path != target) io.CheckIO(DeleteChecked(io, path));
}

std::string Pad(std::size_t v, std::size_t width) {
  std::string s = std::to_string(v);
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

// ---- wiring ------------------------------------------------------------------

StatsNet StatsNetOf(const NetAllFile& net) {
  StatsNet s;
  s.own_box = net.own_box;
  s.link_count = std::min<std::uint8_t>(net.link_count, kMaxLinks);
  s.link_box = net.link_box;
  auto valid = [](int b) { return b >= 1 && b <= kMaxBoxes; };
  for (int i = 0; i <= s.link_count; ++i) {
    int b = s.link_box[static_cast<std::size_t>(i)];
    s.link_shown[static_cast<std::size_t>(i)] =
        !(valid(b) && net.box(b).is_downlink && net.box(b).link_off);
  }
  s.box_name[0] = "#0";
  for (int b = 1; b <= kMaxBoxes; ++b) {
    s.box_name[static_cast<std::size_t>(b)] = net.box(b).name;
    if (b == net.own_box) continue;  // link 0
    int route = net.box(b).route_box;
    int link = valid(route) ? net.box(route).link_nr : 0;
    s.link_of_box[static_cast<std::size_t>(b)] =
        static_cast<std::uint8_t>(link >= 1 && link <= s.link_count ? link : 0);
  }
  return s;
}

Statistics::Statistics(std::string dir, IoErrors& io, StatsOutput out)
    : dir_(std::move(dir)), io_(io), out_(std::move(out)) {}

std::string Statistics::PathOf(const char* name) const { return dir_ + name; }

// ---- TL-MSG.DAT ----------------------------------------------------------------

void Statistics::StartMessageStats(const StatsNet& net, std::uint16_t today) {
  net_ = net;
  msg_ = MessageStatsRecord{};
  msg_.day = today;
  msg_.link_count = std::min<std::uint8_t>(net.link_count, kMaxLinks);
  for (int i = 0; i <= msg_.link_count; ++i)
    msg_.link_boxes[static_cast<std::size_t>(i)] =
        std::to_string(net.link_box[static_cast<std::size_t>(i)]);
  nothing_counted_ = true;
  msg_started_ = true;
}

void Statistics::CountMessage(char kind, std::uint8_t from_box, std::uint8_t to_box,
                              std::uint32_t bytes) {
  if (kind == 'F' || !msg_started_) return;
  auto link = [this](std::uint8_t box) {
    int l = net_.LinkOfBox(box);
    return l >= 0 && l < static_cast<int>(kStatLinks) ? l : 0;
  };
  StatCell& c = msg_.cell(kind == 'P' ? kAreaPersonal : kAreaPublic, link(from_box), link(to_box));
  if (c.count < UINT32_MAX) ++c.count;
  c.bytes = bytes > UINT32_MAX - c.bytes ? UINT32_MAX : c.bytes + bytes;
  nothing_counted_ = false;
}

void Statistics::MessageStatsReport(std::uint16_t today) {
  if (nothing_counted_) return;

  // The report's long lines carry no time stamps.
  out_.log_time_stamps(false);
  out_.log_line("");
  out_.log_line("Mitteilungs-Aufkommen:");
  out_.log_line("");
  std::vector<MatrixLink> links;
  for (int l = 0; l <= msg_.link_count; ++l) {
    if (!net_.link_shown[static_cast<std::size_t>(l)]) continue;
    links.push_back({l, net_.box_name[net_.link_box[static_cast<std::size_t>(l)]]});
  }
  for (const std::string& line : FormatMessageMatrix(msg_, links)) out_.log_line(line);

  {
    File f(io_);
    std::vector<std::uint8_t> data = OpenAndRead(io_, f, PathOf(kMessageStatsFile));
    std::size_t size = data.size();
    // A write cut off by an earlier crash leaves a partial entry at the end; an
    // entry appended behind it would be read as part of it, and every later
    // entry would be out of step. The partial entry cannot be read anyway.
    MessageStatsReader reader(data);
    MessageStatsEntry e;
    while (reader.Next(&e)) {
    }
    if (reader.state() == MessageStatsReader::State::kDamaged && reader.damage_is_truncation()) {
      size = reader.damage_offset();
      io_.CheckIO(f.Truncate(size));
      out_.log_line("TL-MSG.DAT: abgeschnittener Eintrag am Ende entfernt (" +
                    std::to_string(data.size() - size) + " Bytes)");
    }
    std::array<std::uint8_t, 2 + MessageStatsLayout::kSize> entry{};
    EncodeFixed16(entry.data(), static_cast<std::uint16_t>(MessageStatsLayout::kSize));
    auto rec = EncodeMessageStats(msg_);
    std::copy(rec.begin(), rec.end(), entry.begin() + 2);
    WriteAt(io_, f, size, entry);
    io_.CheckIO(f.Close());
  }
  // The run's counters are in the file now; a second report adds nothing.
  nothing_counted_ = true;
  ShrinkMessageStats(today);
}

MessageShrinkPlan PlanMessageShrink(std::span<const std::uint8_t> file, std::uint16_t today,
                                    std::uint16_t keep_days) {
  MessageShrinkPlan plan;
  MessageStatsReader first(file);
  MessageStatsEntry e;
  if (!first.Next(&e)) {
    // An empty file stays; a first length word of 2760 or more (or a cut-off
    // first entry) is damage.
    if (first.state() == MessageStatsReader::State::kDamaged)
      plan.action = MessageShrinkPlan::Action::kDamaged;
    return plan;
  }
  const int limit = static_cast<int>(today) - static_cast<int>(keep_days);
  if (static_cast<int>(e.day()) >= limit - 1) return plan;

  MessageStatsReader all(file);
  while (all.Next(&e)) {
    ++plan.entries_before;
    if (static_cast<int>(e.day()) <= limit) continue;
    ++plan.entries_after;
    const std::uint8_t* begin = file.data() + e.offset;
    plan.new_content.insert(plan.new_content.end(), begin, begin + 2 + e.length);
  }
  if (all.state() == MessageStatsReader::State::kDamaged) {
    plan.action = MessageShrinkPlan::Action::kDamaged;
    plan.damaged_while_copying = true;
    plan.new_content.clear();
    return plan;
  }
  plan.action = MessageShrinkPlan::Action::kRewrite;
  return plan;
}

void Statistics::ShrinkMessageStats(std::uint16_t today) {
  std::vector<std::uint8_t> data;
  std::string path;
  {
    File f(io_);
    data = OpenAndRead(io_, f, PathOf(kMessageStatsFile));
    path = f.path();
  }
  MessageShrinkPlan plan = PlanMessageShrink(data, today, settings_.msg_stat_tage);
  if (plan.action == MessageShrinkPlan::Action::kKeep) return;
  if (plan.action == MessageShrinkPlan::Action::kRewrite || plan.damaged_while_copying)
    out_.log_line("TL-MSG.DAT wird verkleinert.");
  if (plan.action == MessageShrinkPlan::Action::kDamaged) {
    // Left alone for the sysop: what it holds may still be evaluated outside.
    out_.report_line(Cp("TL-MSG.DAT defekt - bitte löschen"));
    return;
  }
  ReplaceFile(io_, dir_, path, kMessageStatsTemp, kMessageStatsFile, plan.new_content);
}

// ---- TL-GRU.DAT ----------------------------------------------------------------

void Statistics::StartGroupStats(std::uint16_t today) {
  grp_ = GroupStatsRecord{};
  grp_.day = today;
  grp_started_ = true;
}

void Statistics::CountGroup(int net_group, std::uint32_t bytes) {
  if (!grp_started_ || net_group < 0 || net_group >= static_cast<int>(kStatNetGroups)) return;
  GroupStatCell& c = grp_.groups[static_cast<std::size_t>(net_group)];
  if (c.count < UINT16_MAX) ++c.count;
  c.bytes = bytes > UINT32_MAX - c.bytes ? UINT32_MAX : c.bytes + bytes;
}

void Statistics::WriteGroupStats() {
  if (!grp_started_) return;
  constexpr std::size_t kSize = GroupStatsLayout::kSize;
  File f(io_);
  std::vector<std::uint8_t> data = OpenAndRead(io_, f, PathOf(kGroupStatsFile));
  // Whole records only: a cut-off tail is overwritten by the next record.
  const std::size_t records = data.size() / kSize;
  GroupStatsRecord out = grp_;
  std::size_t index = records;
  if (records > 0) {
    auto last = DecodeGroupStats(std::span(data).subspan((records - 1) * kSize, kSize));
    if (last && last->day == grp_.day) {
      out.Add(*last);
      index = records - 1;
    }
  }
  WriteAt(io_, f, index * kSize, EncodeGroupStats(out));
  io_.CheckIO(f.Close());
  // Written: a second call must not add the same messages again.
  GroupStatsRecord cleared;
  cleared.day = grp_.day;
  grp_ = cleared;
}

// ---- TL-TIM.DAT ----------------------------------------------------------------

void Statistics::StartNightStats(std::uint8_t own_box, std::uint8_t uplink_box, std::uint16_t today,
                                 std::span<const std::uint8_t, 2> version_bytes) {
  constexpr std::size_t kSize = NightStatsLayout::kSize;
  night_ = NightStatsRecord{};
  night_.box = own_box;
  night_.uplink_box = uplink_box;
  night_.day = today;
  night_.version = std::string(reinterpret_cast<const char*>(version_bytes.data()), 2);
  night_position_.reset();
  night_active_ = true;

  std::vector<std::uint8_t> data;
  {
    File f(io_);
    data = OpenAndRead(io_, f, PathOf(kNightStatsFile));
  }
  // From the last record back: today's records of the own box continue this
  // night; the first own record of another day ends the search.
  for (std::size_t i = data.size() / kSize; i-- > 0;) {
    auto r = DecodeNightStats(std::span(data).subspan(i * kSize, kSize));
    if (!r || r->box != own_box) continue;
    if (r->day != today) break;
    night_ = *r;
    night_position_ = i;
  }
}

void Statistics::SetNightTime(NightEvent e, std::int32_t second_of_day) {
  if (night_active_) night_.set_time(e, second_of_day);
}

std::int32_t Statistics::NightTime(NightEvent e) const { return night_.time(e); }

void Statistics::SetUplinkTransfer(std::int32_t blocks, std::int32_t cps) {
  if (!night_active_) return;
  auto clamp16 = [](std::int32_t v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); };
  night_.uplink_blocks = clamp16(blocks);
  night_.uplink_cps = clamp16(cps);
}

void Statistics::LowerNightTimes(std::int32_t correction) {
  if (!night_active_) return;
  for (std::int32_t& t : night_.times)
    if (t > 0) t -= correction;
}

void Statistics::WriteNightStats(std::uint16_t today) {
  if (!night_active_) return;
  constexpr std::size_t kSize = NightStatsLayout::kSize;
  {
    File f(io_);
    io_.CheckIO(f.OpenAppend(PathOf(kNightStatsFile)));
    std::uint64_t size = 0;
    io_.CheckIO(f.Size(&size));
    const std::size_t records = static_cast<std::size_t>(size) / kSize;
    std::size_t index = night_position_ && *night_position_ < records ? *night_position_ : records;
    WriteAt(io_, f, index * kSize, EncodeNightStats(night_));
    io_.CheckIO(f.Close());
    night_position_ = index;  // a second write replaces, never duplicates
  }
  ShrinkNightStats(today);
}

bool Statistics::AppendReceivedNightRecord(std::span<const std::uint8_t> record) {
  constexpr std::size_t kSize = NightStatsLayout::kSize;
  if (record.size() != kSize) return false;
  File f(io_);
  io_.CheckIO(f.OpenAppend(PathOf(kNightStatsFile)));
  std::uint64_t size = 0;
  io_.CheckIO(f.Size(&size));
  // Whole records only: a cut-off tail is overwritten.
  WriteAt(io_, f, static_cast<std::size_t>(size) / kSize * kSize, record);
  io_.CheckIO(f.Close());
  return true;
}

std::optional<std::vector<std::size_t>> PlanNightShrink(std::span<const std::uint8_t> file,
                                                        std::uint16_t today,
                                                        std::uint16_t keep_days) {
  constexpr std::size_t kSize = NightStatsLayout::kSize;
  const std::size_t records = file.size() / kSize;
  if (records == 0) return std::nullopt;
  const int limit = static_cast<int>(today) - static_cast<int>(keep_days);
  auto day_of = [&](std::size_t i) {
    return static_cast<int>(DecodeFixed16(file.data() + i * kSize + NightStatsLayout::kDay));
  };
  if (day_of(0) >= limit - 2) return std::nullopt;
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < records; ++i)
    if (day_of(i) > limit) keep.push_back(i);
  return keep;
}

void Statistics::ShrinkNightStats(std::uint16_t today) {
  constexpr std::size_t kSize = NightStatsLayout::kSize;
  std::vector<std::uint8_t> data;
  std::string path;
  {
    File f(io_);
    data = OpenAndRead(io_, f, PathOf(kNightStatsFile));
    path = f.path();
  }
  auto keep = PlanNightShrink(data, today, settings_.tim_stat_tage);
  if (!keep) return;
  const std::size_t records = data.size() / kSize;
  out_.log_line("TL-TIM.DAT wird verkleinert.");
  out_.screen("      / " + std::to_string(records) + " Recs\r");
  std::vector<std::uint8_t> kept;
  kept.reserve(keep->size() * kSize);
  std::optional<std::size_t> new_position;
  std::size_t next = 0;
  for (std::size_t i = 0; i < records; ++i) {
    if ((i + 1) % 16 == 0) out_.screen(Pad(i + 1, 5) + "\r");
    if (next < keep->size() && (*keep)[next] == i) {
      if (night_position_ && *night_position_ == i) new_position = next;
      const std::uint8_t* begin = data.data() + i * kSize;
      kept.insert(kept.end(), begin, begin + kSize);
      ++next;
    }
  }
  out_.log_line(std::to_string(records) + " Recs -> " + std::to_string(keep->size()) + " Recs.");
  ReplaceFile(io_, dir_, path, kNightStatsTemp, kNightStatsFile, kept);
  night_position_ = new_position;
}

}  // namespace tolvara
