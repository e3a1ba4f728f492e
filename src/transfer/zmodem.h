// Transfer of packet files through the external ZMODEM program: the sysop's
// script ZMODEM.BAT (in the net program directory) is started for one direction,
// the modem line is lent to it, and the outcome of each direction is judged from
// the marker file "zmodem.ok", the transfer log DSZ.LOG and the received file.
//
// The script is called as
//   <TolvaraPath>ZMODEM.BAT <com port> sz|rz|bi <file name> dsz.out|con <protocol> <baud>
// in the exchange directory; it must create "zmodem.ok" there on success and
// append one DSZ.LOG line per file (status letter first, byte count as word 2,
// file name as word 11; "E" or "L" for a failed file). See docs/external-programs.md.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/run_program.h"
#include "platform/clock.h"
#include "transfer/transfer_watch.h"

namespace tolvara {

// Whether the transfer program (ZMODEM.BAT with lrzsz) can send and receive at
// the same time. lrzsz cannot: a link whose protocol letter is listed in
// Protokoll.Bidirect transfers one way after the other instead.
inline constexpr bool kTransferBothWaysAtOnce = false;


class Clock;
class Config;
class SysopReport;

enum class TransferDirection : std::uint8_t { kSend = 0, kReceive = 1, kBoth = 2 };

// Result codes of one transfer besides 0 and the I/O error number of a send file
// that cannot be opened.
inline constexpr int kTransferNoMarker = -3;      // "zmodem.ok" missing after the run
inline constexpr int kTransferDszLogDenies = -5;  // DSZ.LOG does not confirm it
inline constexpr int kTransferNoReceived = -7;    // the received file cannot be opened
inline constexpr int kTransferStopped = -9;       // ended by the time limit (TransferWatch)

// Statistics of the last transfer, read by the connection reports and the
// statistics files.
struct TransferStats {
  std::int32_t bytes_out = 0, bytes_in = 0;
  std::int32_t cps_out = 0, cps_in = 0;
  std::int32_t blocks_out = 0, blocks_in = 0;
  std::int32_t bytes_both = 0, blocks_both = 0, cps_both = 0;
};

// How the script finds the line: the variable naming the descriptor, and the number
// the line has in the script. A shell redirects only descriptors 0 to 9, while the
// line's own number in this program is usually higher, so it is moved to the first
// number after the standard handles.
inline constexpr const char* kLineFdVariable = "TOLVARA_LINE_FD";
inline constexpr int kChildLineFd = 3;

// Hands the line descriptor `fd` to the script as kChildLineFd, named in
// TOLVARA_LINE_FD (for TransferLine::ReleasePort).
void LendLineToChild(int fd, ChildExtras* extras);

// What the transfer needs from the modem layer.
class TransferLine {
 public:
  virtual ~TransferLine() = default;
  virtual int ComPort() const = 0;               // of the current modem
  virtual std::int32_t ConnectBaud() const = 0;  // of the current connection
  virtual void PurgeInput() = 0;
  // ModemReleasePort: lets go of the line and fills in how the child reaches it
  // (LendLineToChild: the descriptor and the variable that names it).
  virtual void ReleasePort(ChildExtras* extras) = 0;
  // ModemReclaimPort: takes the line back after the child ended.
  virtual void ReclaimPort() = 0;
  // The bytes the line has carried both ways so far, while the child has it;
  // nullopt when the line keeps no count (see TransferWatch).
  virtual std::optional<std::uint64_t> BytesCarried() { return std::nullopt; }
};

struct ZmodemSettings {
  std::string tolvara_path;  // TolvaraPath, ends in "/": where ZMODEM.BAT lives
  std::string net_io_path;   // NetIOPath, ends in "/": where the transfer runs
  std::string dsz_log_file;  // DSZLOGFile; "" means no DSZ.LOG is read
  TransferLimits limits;     // TransferMinCps, TransferMinCpsZeit
};

// Module start-up: reads DSZLOGFile (default NetIOPath + "DSZ.LOG"). The caller
// has named the module. Kept inline so that only programs that read settings
// need the configuration library.
template <typename ConfigT = Config>
ZmodemSettings ReadZmodemSettings(ConfigT& config, const std::string& tolvara_path,
                                  const std::string& net_io_path) {
  ZmodemSettings s;
  s.tolvara_path = tolvara_path;
  s.net_io_path = net_io_path;
  s.dsz_log_file = config.ReadString("DSZLOGFile", 255, net_io_path + "DSZ.LOG");
  s.limits.min_cps = config.ReadWord("TransferMinCps", s.limits.min_cps);
  s.limits.window_seconds = config.ReadWord("TransferMinCpsZeit", s.limits.window_seconds);
  return s;
}

class ZmodemTransfer {
 public:
  using LineSink = std::function<void(std::string_view)>;

  ZmodemTransfer(ProgramRunner& exec, TransferLine& line, Clock& clock, SysopReport& report,
                 LineSink log);

  // ZmodemStartup: takes the settings and deletes the screen output "dsz.out" of an
  // earlier run in the exchange directory (errors ignored).
  void Start(ZmodemSettings settings);

  // One transfer. `send_file` and `receive_file` are full path names (the receive
  // name only serves the checks afterwards: the script receives into the exchange
  // directory). `night_run` sends the script's screen output to "dsz.out" instead
  // of the terminal. Both flags are false at the start and the outcome at the end.
  // Returns the result code that the last log line "Error: " shows.
  int Transfer(TransferDirection direction, char protocol_letter, const std::string& send_file,
               const std::string& receive_file, bool night_run, bool* send_ok,
               bool* receive_ok);

  // The command line of the script for one transfer (ZmodemBatchCall, step 1).
  std::string BuildCommandLine(TransferDirection direction, char protocol_letter,
                               const std::string& send_file, const std::string& receive_file,
                               bool night_run) const;

  // Whether the deadline of the night's phase or of the run has passed; the
  // transfer program is ended then (empty: no deadline).
  void set_time_up(std::function<bool()> time_up) { time_up_ = std::move(time_up); }
  // Whether the program is asked to stop (a signal); the transfer program then
  // ends at once.
  void set_break_requested(std::function<bool()> requested) {
    break_requested_ = std::move(requested);
  }

  const TransferStats& stats() const { return stats_; }
  const ZmodemSettings& settings() const { return settings_; }

 private:
  int BatchCall(TransferDirection direction, char protocol_letter, const std::string& send_file,
                const std::string& receive_file, bool night_run);
  bool ReadDszLog(TransferDirection direction, const DateTime& start,
                  const std::string& send_name, const std::string& receive_name, bool* send_ok,
                  bool* receive_ok, int* result);
  bool CheckDszLogLine(std::string_view line, TransferDirection direction,
                       const std::string& send_name, const std::string& receive_name,
                       bool* send_ok, bool* receive_ok);

  ProgramRunner& exec_;
  TransferLine& line_;
  Clock& clock_;
  SysopReport& report_;
  LineSink log_;
  ZmodemSettings settings_;
  TransferStats stats_;
  std::function<bool()> time_up_;
  std::function<bool()> break_requested_;
};

// Splits a DSZ.LOG window into lines from the end: each call returns the line
// before the previous one (with its CR LF), "" at the start of the window.
class DszLogWindow {
 public:
  explicit DszLogWindow(std::string window) : window_(std::move(window)), pos_(window_.size()) {}
  std::string PreviousLine();

 private:
  std::string window_;
  std::size_t pos_;
};

// The words of a DSZ.LOG line: runs of characters between blanks (CR, LF and tabs
// count as blanks).
std::vector<std::string> DszLogWords(std::string_view line);

}  // namespace tolvara
