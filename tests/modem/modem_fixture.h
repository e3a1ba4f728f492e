// A modem unit on scripted ports, a fake clock and a configuration written by the
// test into a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "modem/fake_modem_port.h"
#include "modem/modem.h"
#include "platform/fake_clock.h"

namespace tolvara {

// Each test gets a scratch directory named by process id and test name and runs with it as the
// working directory. Start may be called more than once in one test: each call rewrites the
// configuration and replaces the Config and Modems objects, and port() then returns the port made
// most recently under that number.
class ModemFixture : public ::testing::Test {
 protected:
  // The fixed start time 21:03:44 is the stamp the MODEM.LOG tests expect. console_ and clock_ are
  // declared before log_, so they exist when log_ is built on them.
  ModemFixture() : clock_(DateTime{2026, 5, 4, 21, 3, 44, 0, 0}), log_(console_, clock_) {}

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tlmodem_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run under the same process id and test name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    old_cwd_ = std::filesystem::current_path();
    // Any file opened by a relative name now lands in the scratch directory.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // modems_ goes first because it was built on *config_. The working directory is restored
    // before the directory is removed.
    modems_.reset();
    config_.reset();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  // Writes tolvara.cfg (one setting a line) and starts the modem unit on it.
  void Start(const std::string& settings) {
    // The temporary stream is flushed and closed at the end of this statement, before Config reads
    // the file.
    std::ofstream(dir_ / "tolvara.cfg") << "ConfigRequestFile := FALSE\n" << settings;
    config_ = std::make_unique<Config>(console_, clock_, (dir_ / "tolvara").string());
    config_->Open();
    modems_ = std::make_unique<Modems>(*config_, log_, console_, clock_);
    // For each port the unit opens, a fresh FakeModemPort is made and handed over as a unique_ptr,
    // and ports_ keeps a non-owning pointer to it by number. Those pointers are only valid while
    // modems_ lives.
    modems_->Start(nullptr, dir_.string() + "/",
                   [this](std::uint16_t port, const std::string&) {
                     auto p = std::make_unique<FakeModemPort>();
                     ports_[port] = p.get();
                     return p;
                   });
  }

  // at() throws std::out_of_range if no port was opened under n, as happens when no modem is
  // configured.
  FakeModemPort& port(std::uint16_t n = 0) { return *ports_.at(n); }
  Modems& modems() { return *modems_; }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    // Binary mode keeps "\r\n" intact. A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  CellConsole console_;
  FakeClock clock_;
  Log log_;
  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Modems> modems_;
  std::map<std::uint16_t, FakeModemPort*> ports_;
};

}  // namespace tolvara
