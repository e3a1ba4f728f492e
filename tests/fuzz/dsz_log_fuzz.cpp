// Fuzzes DSZ.LOG as the transfer reads it after the ZMODEM program ran. The first
// byte picks the direction and whether the packet files exist; the rest is what
// the transfer program left in DSZ.LOG. Whatever the log says, the transfer must
// end with a result and statistics that fit what was sent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "exec/run_program.h"
#include "platform/fake_clock.h"
#include "platform/fake_console.h"
#include "platform/fake_process.h"
#include "reports/sysop_report.h"
#include "transfer/zmodem.h"
#include "transfer/zmodem_fixture.h"

namespace {

using namespace tolvara;
namespace fs = std::filesystem;

constexpr DateTime kStart{2024, 3, 5, 22, 10, 0, 0, 0};

struct World {
  fs::path dir = ScratchDir("fuzz_dsz");
  std::string io = (dir / "IO").string() + "/";
  World() { fs::create_directories(io); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string log_text(reinterpret_cast<const char*>(data + 1), size - 1);

  FakeClock clock(kStart);
  FakeConsole console;
  FakeProcessRunner fake;
  RecordingLine line;
  auto sink = [](std::string_view) {};
  SysopReport report(clock, sink);
  ProgramRunner exec(fake, console, sink, "");
  ZmodemTransfer zmodem(exec, line, clock, report, sink);
  ZmodemSettings s;
  s.tolvara_path = w.dir.string() + "/";
  s.net_io_path = w.io;
  s.dsz_log_file = w.io + "DSZ.LOG";
  zmodem.Start(s);

  const std::string send = w.io + "AC--HB--.ZIP";
  const std::string receive = w.io + "HB--AC--.ZIP";
  fs::remove(w.io + "zmodem.ok");
  fs::remove(receive);
  WriteFile(send, std::string(100 + (flags >> 4) * 1000, 's'));
  fake.SetChild([&](const ProcessRequest&) {
    clock.AdvanceMs(1000u + (flags & 0x30) * 100u);
    if (flags & 4) WriteFile(w.io + "zmodem.ok", "");
    if (flags & 8) WriteFile(receive, std::string(flags, 'r'));
    WriteFile(w.io + "DSZ.LOG", log_text);
    SetFileTime(w.io + "DSZ.LOG", (flags & 0x40) ? DateTime{2024, 3, 4, 1, 0, 0, 0, 0}
                                                  : clock.Now());
    return ProcessResult{};
  });
  const TransferDirection dirs[] = {TransferDirection::kSend, TransferDirection::kReceive,
                                    TransferDirection::kBoth, TransferDirection::kBoth};
  const TransferDirection d = dirs[flags & 3];
  bool send_ok = false, receive_ok = false;
  zmodem.Transfer(d, 'Z', d == TransferDirection::kReceive ? "" : send,
                  d == TransferDirection::kSend ? "" : receive, (flags & 0x80) != 0, &send_ok,
                  &receive_ok);
  const TransferStats& st = zmodem.stats();
  if (st.bytes_out < 0 || st.bytes_in < 0 || st.cps_out < 0 || st.cps_in < 0) __builtin_trap();
  if (d == TransferDirection::kReceive && send_ok) __builtin_trap();
  if (d == TransferDirection::kSend && receive_ok) __builtin_trap();
  return 0;
}
