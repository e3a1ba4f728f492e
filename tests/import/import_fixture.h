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

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/delivery_capture.h"
#include "common/scratch_box.h"
#include "common/scratch_box_test.h"
#include "exchange/distribute.h"
#include "exchange/import.h"
#include "exchange/packet_records.h"
#include "msgbase/message_base.h"
#include "routing/deliver.h"
#include "routing/local_entry.h"

namespace tolvara::import_test {

namespace fs = std::filesystem;
using test_common::CaptureAppender;
using test_common::SetNetBox;

constexpr std::uint8_t kAC = 1, kHB = 5, kK2 = 7, kOFF = 8, kZZ = 9, kFAR = 12;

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

class ImportFixture : public test_common::ScratchBoxTest {
 protected:
  void SetUp() override {
    MakeScratchBox("import-test");
    BuildNet();
    WireServices();
    OpenBase(BaseSettings(), kHB);
    delivery_ = std::make_unique<Delivery>(kHB, no_local_, appender_);
    personal_ = std::make_unique<SimplePersonalRouter>(*delivery_, *base_, net_, services_);
    files_ = std::make_unique<LoggingFileReceiver>(services_);
    entry_ = std::make_unique<LocalEntry>(*delivery_, *base_, net_, services_, *personal_, *files_);
    delivery_->set_local(*entry_);
    import_ = std::make_unique<PacketImport>(
        net_, services_, io_, [this](const std::string& a, const std::string&) {
          unpacked_.push_back(a);
          return true;
        }, io_dir_);
    distributor_ = std::make_unique<PacketDistributor>(
        *import_, *delivery_, *base_, net_, services_,
        [this](std::uint8_t to, const StatusRecord& r) { statuses_.push_back({to, r}); },
        [this] { ++link_file_closes_; });
  }
  void TearDown() override {
    distributor_.reset();
    import_.reset();
    entry_.reset();
    ScratchBoxTest::TearDown();
  }

  virtual MsgBaseSettings BaseSettings() const { return MsgBaseSettings::InDirectory(box_dir_); }

  void BuildNet() {
    net_.own_box = kHB;
    SetNetBox(net_, kHB, "HB", 0, 0, false, false, false);
    SetNetBox(net_, kAC, "AC", kAC, 1, true, false, false);
    SetNetBox(net_, kK2, "K2", kK2, 2, false, true, false);
    SetNetBox(net_, kZZ, "ZZ", kZZ, 3, false, true, false);
    SetNetBox(net_, kOFF, "OFF", kOFF, 4, false, true, true);
    SetNetBox(net_, kFAR, "FAR", kAC, 0, false, false, false);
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

  // Besides the captures of the scratch box: net group counts.
  void WireServices() {
    services_.count_group = [this](int g, std::uint32_t) { ++group_counts_[g]; };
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
  // The header records of an area, in order.
  std::vector<ParRecord> Area(char area) {
    std::vector<ParRecord> out = test_common::AreaRecords(*base_, area);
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

  std::map<int, int> group_counts_;
  std::vector<std::string> unpacked_;
  std::vector<std::pair<std::uint8_t, StatusRecord>> statuses_;
  int link_file_closes_ = 0;
  CaptureAppender appender_;
  test_common::NoLocalReceiver no_local_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<SimplePersonalRouter> personal_;
  std::unique_ptr<LoggingFileReceiver> files_;
  std::unique_ptr<LocalEntry> entry_;
  std::unique_ptr<PacketImport> import_;
  std::unique_ptr<PacketDistributor> distributor_;
};

}  // namespace tolvara::import_test
