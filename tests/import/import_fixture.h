// A box in a scratch directory for the import tests: the message base (box/),
// the exchange directory (io/), a small network around the own box HB and
// captures of everything delivery reports, counts and appends.
//
//   AC (1) uplink, link 1      K2 (7) downlink, link 2     ZZ (9) downlink, link 3
//   FAR (12) behind AC         OFF (8) downlink, link 4, switched off
//   net group 3: here (local 2), links 1 and 2;  group 4: link 3 only;
//   group 300: here (local 5), link 2;  group 1: links 1, 2, 3 (file records)
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exchange/distribute.h"
#include "exchange/import.h"
#include "exchange/packet_records.h"
#include "msgbase/box_files.h"
#include "msgbase/message_base.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "routing/deliver.h"
#include "routing/local_entry.h"

namespace tolvara::import_test {

namespace fs = std::filesystem;

constexpr std::uint8_t kAC = 1, kHB = 5, kK2 = 7, kOFF = 8, kZZ = 9, kFAR = 12;

struct Appended {
  std::uint8_t from, to;
  NetParRecord record;
  std::string text;
};

class CaptureAppender : public PacketAppender {
 public:
  void AppendToPacket(std::uint8_t from, std::uint8_t to, const NetParRecord& r,
                      std::string_view text) override {
    appended.push_back({from, to, r, std::string(text)});
  }
  std::vector<std::uint8_t> Targets(MsgId id) const {
    std::vector<std::uint8_t> out;
    for (const auto& a : appended)
      if (a.record.msg_id == id) out.push_back(a.to);
    return out;
  }
  std::vector<Appended> appended;
};

// One record of a hand-made packet: the record and the text that goes to .dat.
struct PacketItem {
  NetParRecord record;
  std::string text;
  bool keep_offsets = false;  // write the record's offset and length as given
};

inline std::string Msg(std::string body = "Hallo\r") {
  return "VON: Eva Kuhn @ AC\rAN: Technik\r\r" + body;
}

inline NetParRecord Public(std::uint16_t serial, std::uint8_t box, std::uint16_t group,
                           std::string subject = "Betreff") {
  NetParRecord r;
  r.kind = kNetKindPublic;
  r.msg_id = {serial, box};
  r.subject = std::move(subject);
  r.SetNetGroup(group);
  r.distribution = kDistNetAndGateways;
  return r;
}

class ImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/import-test-XXXXXX";
    root_ = std::string(::mkdtemp(tmpl)) + "/";
    box_dir_ = root_ + "box/";
    io_dir_ = root_ + "io/";
    fs::create_directories(box_dir_);
    fs::create_directories(io_dir_);
    std::vector<std::string> created;
    std::string failed;
    ASSERT_EQ(CreateEmptyBox(BoxDirs::InDirectory(box_dir_), &created, &failed), 0) << failed;
    BuildNet();
    WireServices();
    base_ = std::make_unique<MessageBase>(
        console_, clock_, [this](std::string_view l) { log_ += std::string(l) + "\n"; },
        BaseSettings());
    base_->set_own_box(kHB);
    base_->LoadIndexes();
    delivery_ = std::make_unique<Delivery>(kHB, *nullptr_local(),
                                           appender_);
    personal_ = std::make_unique<SimplePersonalRouter>(*delivery_, *base_, net_, services_);
    files_ = std::make_unique<LoggingFileReceiver>(services_);
    entry_ = std::make_unique<LocalEntry>(*delivery_, *base_, net_, services_, *personal_, *files_);
    delivery_->set_local(*entry_);
    import_ = std::make_unique<PacketImport>(
        net_, services_, io_, [this](const std::string& a) { unpacked_.push_back(a); }, io_dir_);
    distributor_ = std::make_unique<PacketDistributor>(
        *import_, *delivery_, *base_, net_, services_,
        [this](std::uint8_t to, const StatusRecord& r) { statuses_.push_back({to, r}); },
        [this] { ++link_file_closes_; });
  }
  void TearDown() override {
    distributor_.reset();
    import_.reset();
    entry_.reset();
    base_.reset();
    fs::remove_all(root_);
  }

  virtual MsgBaseSettings BaseSettings() const { return MsgBaseSettings::InDirectory(box_dir_); }

  // A LocalReceiver for the moment between building Delivery and LocalEntry.
  static LocalReceiver* nullptr_local() {
    struct None : LocalReceiver {
      void Enter(const NetParRecord&, std::string_view) override {}
    };
    static None none;
    return &none;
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
    set(kZZ, "ZZ", kZZ, 3, false, true, false);
    set(kOFF, "OFF", kOFF, 4, false, true, true);
    set(kFAR, "FAR", kAC, 0, false, false, false);
    net_.links = {kAC, kK2, kZZ, kOFF};
    for (auto& g : net_.groups) g.local_group = kNoGroup;
    net_.groups[3].local_group = 2;
    net_.groups[3].carry[1] = net_.groups[3].carry[2] = 1;
    net_.groups[4].carry[3] = 1;
    net_.groups[300].local_group = 5;
    net_.groups[300].carry[2] = 1;
    net_.groups[1].carry[1] = net_.groups[1].carry[2] = net_.groups[1].carry[3] = 1;
    net_.DeriveSets();
  }

  void WireServices() {
    services_.log_write = [this](std::string_view t) { log_ += t; };
    services_.log_line = [this](std::string_view t) { log_ += std::string(t) + "\n"; };
    services_.sysop_report = [this](std::string_view t) { sysop_.emplace_back(t); };
    services_.report_line = [this](std::string_view t) {
      sysop_.emplace_back(t);
      log_ += std::string(t) + "\n";
    };
    services_.count_message = [this](char k, std::uint8_t f, std::uint8_t t, std::uint32_t n) {
      counts_.push_back(std::string(1, k) + std::to_string(f) + ">" + std::to_string(t) + ":" +
                        std::to_string(n));
    };
    services_.count_group = [this](int g, std::uint32_t) { ++group_counts_[g]; };
    services_.today = [] { return std::uint16_t{14684}; };
    services_.minute_of_day = [] { return 600; };
  }

  // The packet from `sender` to HB as its three files; offsets and lengths are
  // filled in unless the item keeps its own.
  void WritePacket(std::uint8_t sender, const std::vector<PacketItem>& items,
                   const std::vector<StatusRecord>& status = {}, bool write_sta = true) {
    const std::string base = PacketBase(sender);
    std::string par, dat;
    for (const PacketItem& it : items) {
      NetParRecord r = it.record;
      if (!it.keep_offsets) {
        r.text_offset = static_cast<std::uint32_t>(dat.size());
        r.text_length = static_cast<std::uint16_t>(it.text.size());
      }
      dat += it.text;
      const auto bytes = r.Encode();
      par.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    WriteFile(base + ".par", par);
    WriteFile(base + ".dat", dat);
    if (write_sta) {
      std::string sta;
      for (const StatusRecord& s : status) {
        const auto bytes = s.Encode();
        sta.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      WriteFile(base + ".sta", sta);
    }
  }
  std::string PacketBase(std::uint8_t sender) const {
    return io_dir_ + (net_.boxes[sender].name + "---").substr(0, 4) + "HB--";
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool Logged(const std::string& part) const { return log_.find(part) != std::string::npos; }
  bool Reported(const std::string& part) const {
    for (const auto& s : sysop_)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
  // The public messages of the base: MsgId -> text.
  std::vector<ParRecord> Area(char area) {
    std::vector<ParRecord> out;
    base_->ResPar(area);
    while (std::optional<ParRecord> r = base_->NextPar()) out.push_back(*r);
    base_->CloseArea();
    return out;
  }
  std::string TextOf(char area, std::uint16_t nr) {
    base_->ResPar(area);
    std::optional<ParRecord> r = base_->GetParByNr(area, nr);
    std::string t = r ? std::string(base_->GetData(*r)) : std::string();
    base_->CloseArea();
    return t;
  }

  std::string root_, box_dir_, io_dir_;
  FakeConsole console_;
  FakeClock clock_{DateTime{2018, 3, 15, 10, 0, 0, 0, 0}};
  IoErrors io_;
  DeliveryNet net_;
  DeliveryServices services_;
  std::string log_;
  std::vector<std::string> sysop_;
  std::vector<std::string> counts_;
  std::map<int, int> group_counts_;
  std::vector<std::string> unpacked_;
  std::vector<std::pair<std::uint8_t, StatusRecord>> statuses_;
  int link_file_closes_ = 0;
  CaptureAppender appender_;
  std::unique_ptr<MessageBase> base_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<SimplePersonalRouter> personal_;
  std::unique_ptr<LoggingFileReceiver> files_;
  std::unique_ptr<LocalEntry> entry_;
  std::unique_ptr<PacketImport> import_;
  std::unique_ptr<PacketDistributor> distributor_;
};

}  // namespace tolvara::import_test
