// The base of the export and import fixtures: a box in a scratch directory
// (root_ with box/ holding an empty mailbox and io/ for exchange files), the
// fake console and clock (15.03.18 10:00), DeliveryServices captured into log_,
// sysop_ and counts_, the hand-made net_ and the message base of the box.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/delivery_capture.h"
#include "common/scratch_box.h"
#include "config/file_io.h"
#include "msgbase/message_base.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "routing/deliver_net.h"
#include "routing/deliver_services.h"

namespace tolvara::test_common {

// The day and minute of the fixture's clock.
inline constexpr std::uint16_t kScratchToday = 14684;  // 15.03.18
inline constexpr int kScratchMinute = 600;             // 10:00

class ScratchBoxTest : public ::testing::Test {
 protected:
  // Makes "/tmp/<tag>-XXXXXX/" with box/ (an empty box) and io/, and wires the
  // captures and the clock's day and minute into services_.
  void MakeScratchBox(const std::string& tag) {
    root_ = ScratchDir(tag);
    box_dir_ = root_ + "box/";
    io_dir_ = root_ + "io/";
    std::filesystem::create_directories(io_dir_);
    MakeEmptyBox(box_dir_);
    CaptureServices(services_, log_, sysop_, counts_);
    services_.today = [] { return kScratchToday; };
    services_.minute_of_day = [] { return kScratchMinute; };
  }
  // The message base of the box as `own` sees it, its log lines into log_,
  // indexes loaded.
  void OpenBase(const MsgBaseSettings& settings, std::uint8_t own) {
    base_ = std::make_unique<MessageBase>(
        console_, clock_, [this](std::string_view l) { log_ += std::string(l) + "\n"; },
        settings);
    base_->set_own_box(own);
    base_->LoadIndexes();
  }
  void TearDown() override {
    base_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  static std::string ReadFile(const std::string& path) { return test_common::ReadFile(path); }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    test_common::WriteFile(path, bytes);
  }
  bool Logged(const std::string& part) const { return log_.find(part) != std::string::npos; }
  bool Reported(const std::string& part) const { return AnyContains(sysop_, part); }

  std::string root_, box_dir_, io_dir_;
  FakeConsole console_;
  FakeClock clock_{DateTime{2018, 3, 15, 10, 0, 0, 0, 0}};
  IoErrors io_;
  DeliveryNet net_;
  DeliveryServices services_;
  std::string log_;
  std::vector<std::string> sysop_;
  std::vector<std::string> counts_;
  std::unique_ptr<MessageBase> base_;
};

}  // namespace tolvara::test_common
