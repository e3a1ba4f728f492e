// A box in a scratch directory for the export tests: the message base (box/),
// the exchange directory (io/), a small network around the own box HB, real
// link files, and captures of what the export logs, reports and counts.
//
//   AC (1) uplink, link 1     K2 (7) downlink, link 2     OFF (8) downlink, link 3, off
//   FAR (12) behind AC        NOEXP (9) downlink, link 4, in NoExpTo
//   local group 2 -> net group 3: links 1 and 2     local 4 -> net 4: link 1
//   local 6 -> net group 300: link 2                local 9: no net group
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/file_io.h"
#include "exchange/config_export.h"
#include "exchange/export.h"
#include "exchange/link_files.h"
#include "exchange/packet_records.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "reports/sysop_report.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"
#include "support/datetime.h"

namespace tolvara::export_test {

namespace fs = std::filesystem;

constexpr std::uint8_t kAC = 1, kHB = 5, kK2 = 7, kOFF = 8, kNOEXP = 9, kFAR = 12;
constexpr std::uint16_t kToday = 14684;  // 15.03.18
constexpr int kNow = 600;                // 10:00

// What reached the own box through the delivery.
class CaptureLocal : public LocalReceiver {
 public:
  void Enter(const NetParRecord& r, std::string_view text) override {
    entered.push_back({r, std::string(text)});
  }
  std::vector<std::pair<NetParRecord, std::string>> entered;
};

// Records delivered to neighbours, without files (configuration export tests).
class CaptureAppender : public PacketAppender {
 public:
  void AppendToPacket(std::uint8_t from, std::uint8_t to, const NetParRecord& r,
                      std::string_view text) override {
    appended.push_back({from, to, r, std::string(text)});
  }
  struct Item {
    std::uint8_t from, to;
    NetParRecord record;
    std::string text;
  };
  std::vector<std::uint8_t> Targets(std::string_view name) const {
    std::vector<std::uint8_t> out;
    for (const auto& a : appended)
      if (a.record.subject == name) out.push_back(a.to);
    return out;
  }
  std::vector<Item> appended;
};

inline std::string Text(const std::string& to, const std::string& body) {
  return "VON: Eva Kuhn\rAN: " + to + "\r\r" + body;
}

class ExportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/export-test-XXXXXX";
    root_ = std::string(::mkdtemp(tmpl)) + "/";
    box_dir_ = root_ + "box/";
    io_dir_ = root_ + "io/";
    conf_dir_ = root_ + "conf/";
    fs::create_directories(box_dir_);
    fs::create_directories(io_dir_);
    fs::create_directories(conf_dir_);
    std::vector<std::string> created;
    std::string failed;
    ASSERT_EQ(CreateEmptyBox(BoxDirs::InDirectory(box_dir_), &created, &failed), 0) << failed;
    BuildNet();
    WireServices();
    base_ = std::make_unique<MessageBase>(
        console_, clock_, [this](std::string_view l) { log_ += std::string(l) + "\n"; },
        MsgBaseSettings::InDirectory(box_dir_));
    base_->set_own_box(kHB);
    base_->LoadIndexes();

    LinkTable t;
    t.own_box = kHB;
    t.own_name = "HB";
    for (std::uint8_t b : net_.links) t.links.push_back({b, net_.boxes[b].name, net_.boxes[b].link_off});
    files_ = std::make_unique<LinkFiles>(
        report_, [this](std::string_view l) { log_ += std::string(l) + "\n"; },
        [](std::string_view) {}, [](int, const std::string&) {});
    files_->AssignLinkFiles(t, io_dir_);

    delivery_ = std::make_unique<Delivery>(kHB, local_, capture_);
    ExportContext ctx;
    ctx.base = base_.get();
    ctx.net = &net_;
    ctx.files = files_.get();
    ctx.delivery = delivery_.get();
    ctx.services = &services_;
    ctx.clock = &clock_;
    ctx.io = &io_;
    ctx.file_date_checked = [](const std::string& f, std::uint16_t) {
      std::uint32_t packed = 0;
      return FileDosDateTime(f, &packed) ? static_cast<std::int32_t>(packed) : 0;
    };
    // A stand-in resolver: the box named after "@", none for an unknown name,
    // the own box without "@".
    ctx.resolve_address = [this](std::string_view a) -> std::uint8_t {
      const std::size_t at = a.rfind('@');
      if (at == std::string_view::npos) return kHB;
      std::string name(a.substr(at + 1));
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      for (int b = 1; b < 256; ++b)
        if (net_.boxes[b].name == name) return static_cast<std::uint8_t>(b);
      return 0;
    };
    ctx.net_group_of_local = [](int local) -> std::uint16_t {
      switch (local) {
        case 2: return 3;
        case 4: return 4;
        case 6: return 300;
        default: return kNoGroup;
      }
    };
    exporter_ = std::make_unique<Exporter>(ctx);
    delivery_->set_packets(*exporter_);
  }
  void TearDown() override {
    exporter_.reset();
    files_.reset();
    base_.reset();
    fs::remove_all(root_);
  }

  void BuildNet() {
    net_.own_box = kHB;
    auto set = [this](std::uint8_t b, const char* name, std::uint8_t route, std::uint8_t link,
                      bool up, bool down, bool off) {
      DeliveryNet::Box& x = net_.boxes[b];
      x.name = name;
      x.route_box = route;
      x.link_nr = link;
      x.is_uplink = up;
      x.is_downlink = down;
      x.link_off = off;
    };
    set(kHB, "HB", 0, 0, false, false, false);
    set(kAC, "AC", kAC, 1, true, false, false);
    set(kK2, "K2", kK2, 2, false, true, false);
    set(kOFF, "OFF", kOFF, 3, false, true, true);
    set(kNOEXP, "NOEXP", kNOEXP, 4, false, true, false);
    set(kFAR, "FAR", kAC, 0, false, false, false);
    net_.links = {kAC, kK2, kOFF, kNOEXP};
    for (auto& g : net_.groups) g.local_group = kNoGroup;
    net_.groups[3].local_group = 2;
    net_.groups[3].carry[1] = net_.groups[3].carry[2] = net_.groups[3].carry[3] = 1;
    net_.groups[4].local_group = 4;
    net_.groups[4].carry[1] = 1;
    net_.groups[300].local_group = 6;
    net_.groups[300].carry[2] = 1;
    net_.DeriveSets();
    net_.no_exp_to.Add(kNOEXP);
  }

  void WireServices() {
    services_.log_write = [this](std::string_view t) { log_ += t; };
    services_.log_line = [this](std::string_view t) { log_ += std::string(t) + "\n"; };
    services_.report_line = [this](std::string_view t) {
      sysop_.emplace_back(t);
      log_ += std::string(t) + "\n";
    };
    services_.sysop_report = [this](std::string_view t) { sysop_.emplace_back(t); };
    services_.count_message = [this](char k, std::uint8_t f, std::uint8_t t, std::uint32_t n) {
      counts_.push_back(std::string(1, k) + std::to_string(f) + ">" + std::to_string(t) + ":" +
                        std::to_string(n));
    };
    services_.count_group = [this](int g, std::uint32_t n) { group_bytes_[g] += n; };
    services_.today = [] { return kToday; };
    services_.minute_of_day = [] { return kNow; };
    services_.profile_start = [this](std::string_view n) { profile_ += "+" + std::string(n); };
    services_.profile_end = [this](std::string_view n) { profile_ += "-" + std::string(n); };
  }

  // A message as the mailbox program enters it for local user 3.
  std::uint16_t Post(char area, std::int16_t group_or_recipient, const std::string& text,
                     const std::string& subject = "Betreff", std::uint16_t answered = 0,
                     std::uint16_t date = kToday) {
    ParRecord r;
    r.kind = area;
    r.sender = 3;
    r.date = date;
    r.time = kNow;
    r.subject = subject;
    r.group_or_recipient = group_or_recipient;
    r.answered_nr = answered;
    if (area == kAreaPers) r.dist_or_status = kStatusUnread;
    r.changed = 1;
    const std::uint16_t nr = base_->MsgEintragen(area, r, text);
    base_->CloseArea();
    return nr;
  }
  // Changes one header record as the mailbox program would.
  template <typename F>
  void Change(char area, std::uint16_t nr, F f) {
    base_->ResPar(area);
    std::optional<ParRecord> r = base_->GetParByNr(area, nr);
    ASSERT_TRUE(r.has_value());
    f(*r);
    base_->PutPar(*r, 1);
    base_->CloseArea();
  }
  ParRecord Header(char area, std::uint16_t nr) {
    base_->ResPar(area);
    std::optional<ParRecord> r = base_->GetParByNr(area, nr);
    base_->CloseArea();
    return r.value_or(ParRecord{});
  }

  // The first export makes the baselines; later runs compare against them.
  void Baseline() {
    exporter_->ExportRun(0, 0);
    log_.clear();
    sysop_.clear();
    counts_.clear();
  }
  // Makes the baselines look older than anything written afterwards.
  void AgeBaselines() {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* n : {"MSG-ALLG.NET", "MSG-PERS.NET"})
      if (fs::exists(box_dir_ + n)) fs::last_write_time(box_dir_ + n, old);
  }

  std::string Packet(std::uint8_t box, const char* ext) const {
    return ReadFile(io_dir_ + "HB--" + (net_.boxes[box].name + "---").substr(0, 4) + "." + ext);
  }
  std::vector<NetParRecord> Records(std::uint8_t box) const {
    const std::string par = Packet(box, "par");
    std::vector<NetParRecord> out;
    for (std::size_t i = 0; i + NetParRecord::kSize <= par.size(); i += NetParRecord::kSize) {
      NetParRecord r;
      NetParRecord::Decode(
          std::span(reinterpret_cast<const std::uint8_t*>(par.data()) + i, NetParRecord::kSize), &r);
      out.push_back(r);
    }
    return out;
  }
  std::string TextOf(std::uint8_t box, const NetParRecord& r) const {
    return Packet(box, "dat").substr(r.text_offset, r.text_length);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }
  bool Logged(const std::string& part) const { return log_.find(part) != std::string::npos; }
  bool Reported(const std::string& part) const {
    for (const auto& s : sysop_)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }

  std::string root_, box_dir_, io_dir_, conf_dir_;
  FakeConsole console_;
  FakeClock clock_{DateTime{2018, 3, 15, 10, 0, 0, 0, 0}};
  SysopReport report_{clock_, [](std::string_view) {}};
  IoErrors io_;
  DeliveryNet net_;
  DeliveryServices services_;
  std::string log_, profile_;
  std::vector<std::string> sysop_;
  std::vector<std::string> counts_;
  std::map<int, std::uint32_t> group_bytes_;
  CaptureLocal local_;
  CaptureAppender capture_;
  std::unique_ptr<MessageBase> base_;
  std::unique_ptr<LinkFiles> files_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<Exporter> exporter_;
};

}  // namespace tolvara::export_test
