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

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/delivery_capture.h"
#include "common/scratch_box_test.h"
#include "config/file_io.h"
#include "exchange/config_export.h"
#include "exchange/export.h"
#include "exchange/link_files.h"
#include "exchange/packet_records.h"
#include "msgbase/message_base.h"
#include "reports/sysop_report.h"
#include "routing/deliver.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"
#include "support/datetime.h"

namespace tolvara::export_test {

namespace fs = std::filesystem;
using test_common::CaptureAppender;
using test_common::SetNetBox;

constexpr std::uint8_t kAC = 1, kHB = 5, kK2 = 7, kOFF = 8, kNOEXP = 9, kFAR = 12;
constexpr std::uint16_t kToday = test_common::kScratchToday;  // 15.03.18
constexpr int kNow = test_common::kScratchMinute;             // 10:00

// What reached the own box through the delivery.
class CaptureLocal : public LocalReceiver {
 public:
  void Enter(const NetParRecord& r, std::string_view text) override {
    entered.push_back({r, std::string(text)});
  }
  std::vector<std::pair<NetParRecord, std::string>> entered;
};

inline std::string Text(const std::string& to, const std::string& body) {
  return "VON: Eva Kuhn\rAN: " + to + "\r\r" + body;
}

// Records delivered to neighbours are captured without files (configuration
// export tests) in capture_.
class ExportFixture : public test_common::ScratchBoxTest {
 protected:
  void SetUp() override {
    MakeScratchBox("export-test");
    conf_dir_ = root_ + "conf/";
    fs::create_directories(conf_dir_);
    BuildNet();
    WireServices();
    OpenBase(MsgBaseSettings::InDirectory(box_dir_), kHB);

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
    ScratchBoxTest::TearDown();
  }

  void BuildNet() {
    net_.own_box = kHB;
    SetNetBox(net_, kHB, "HB", 0, 0, false, false, false);
    SetNetBox(net_, kAC, "AC", kAC, 1, true, false, false);
    SetNetBox(net_, kK2, "K2", kK2, 2, false, true, false);
    SetNetBox(net_, kOFF, "OFF", kOFF, 3, false, true, true);
    SetNetBox(net_, kNOEXP, "NOEXP", kNOEXP, 4, false, true, false);
    SetNetBox(net_, kFAR, "FAR", kAC, 0, false, false, false);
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

  // Besides the captures of the scratch box: group bytes and profiler sections.
  void WireServices() {
    services_.count_group = [this](int g, std::uint32_t n) { group_bytes_[g] += n; };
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

  std::string conf_dir_;
  SysopReport report_{clock_, [](std::string_view) {}};
  std::string profile_;
  std::map<int, std::uint32_t> group_bytes_;
  CaptureLocal local_;
  CaptureAppender capture_;
  std::unique_ptr<LinkFiles> files_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<Exporter> exporter_;
};

}  // namespace tolvara::export_test
