// The traces a connection leaves: a block of lines in the log, one record line per
// transferred direction in TL-IN.LOG (received) or TL-OUT.LOG (sent), and a short
// line per successful direction in the sysop report.
//
// TL-IN.LOG / TL-OUT.LOG: CP437 text, CR LF, in the current directory. A new file
// starts with the header line and a rule of 55 characters 0xC4; each record is
//
//   col  1- 8 date dd.mm.yy    10-14 hh:mm of the connect   16-24 box name
//       25-37 status text      38-43 seconds  44-49 128-byte records  50-55 cps
//
//   "04.05.26 21:03 HB       Ok                 42    80   3086"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/file_io.h"

namespace tolvara {

class Log;
class SysopReport;

// Connection status (Parts of the call set-up and the handshake).
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusWrongBox = 2;  // the number reached another box twice

enum class ReportDirection : int { kReceived = 0, kSent = 1, kBoth = 2 };

inline constexpr const char* kReportFileNames[2] = {"TL-IN.LOG", "TL-OUT.LOG"};
inline constexpr const char* kReportHeader = "Datum          Box      Ergebnis       Secs  Recs   cps";
inline constexpr std::size_t kReportRuleLength = 55;
// Longest connection time taken as it is (99 minutes).
inline constexpr std::int32_t kMaxConnectionSeconds = 5940;

// The log lines a connection leaves; the sysop's tools read them back.
inline constexpr const char* kLogDial = "Anwahl von VUSK ";        // + box + ","
inline constexpr const char* kLogDialError = "Anruf-Err: ";        // + modem response
inline constexpr const char* kLogConnect = "CONNECT: ";
inline constexpr const char* kLogReportHeading = "Verbindungsreport: ";  // + text + " VUSK " + box
inline constexpr const char* kLogDuration = "Dauer:             ";  // + seconds + " Sekunden"
inline constexpr const char* kLogStatus = "Status:            ";    // + status text [+ note]
inline constexpr const char* kHeaderOutgoing = "Anruf zur";
inline constexpr const char* kHeaderIncoming = "Anruf von";

// The status text of a connection status ("Ok", "Nicht Ok", "VUSK erreicht").
std::string StatusText(int status);

// One record line of a report file, without its line end.
std::string ReportRecordLine(std::uint16_t day, int minute, std::string_view box_name,
                             int status, std::int32_t seconds, std::int32_t records,
                             std::int32_t cps);

// One record line of a report file read back.
struct ReportRecord {
  std::uint16_t day = 0;
  int minute = 0;
  std::string box;     // without padding
  int status = -1;     // kStatusOk.., -1 for a text this program does not write
  std::string status_text;
  std::int32_t seconds = 0;
  std::int32_t records = 0;  // of 128 bytes
  std::int32_t cps = 0;
};

// A record line in the columns above; nullopt for the header, the rule or a line
// that does not fit the columns.
std::optional<ReportRecord> ParseReportRecordLine(std::string_view line);

class ConnectionReports {
 public:
  // `dir` is where the two files live ("" = the current directory, else ending in
  // "/"). File errors are I/O errors and end the program through `io`.
  ConnectionReports(Log& log, SysopReport& report, IoErrors& io, std::string dir = "");

  // OpenReportFiles: creates a missing file with its header and rule lines,
  // else opens it for appending. With `flush_log` each file is closed and
  // reopened after every line, so a crash loses nothing.
  void Open(bool flush_log);
  // CloseReportFiles (from the end hook); only after Open().
  void Close();
  bool files_open() const { return files_open_; }

  // ConnectionReportHeader: "Anruf zur", "Anruf von" or "Anrufübernahme von".
  void Header(std::string_view text, std::string_view box_name, std::int32_t seconds);

  // TransferReportLine. `seconds` 0 = not shown in the sysop line; `error_cost`
  // is the box's accumulated cost, shown on the sent direction's sysop line.
  void TransferLine(ReportDirection direction, std::string_view label,
                    std::string_view box_name, std::uint16_t day, int minute, int status,
                    std::int32_t seconds, std::int32_t records, std::int32_t cps,
                    int error_cost);

  // StatusLine: "Status:            " + status text [+ " (" + note + ")"], then an
  // empty line.
  void StatusLine(int status, std::string_view note);

 private:
  void Append(int index, std::string_view line);
  void OpenOne(int index);

  Log& log_;
  SysopReport& report_;
  IoErrors& io_;
  std::string dir_;
  bool flush_log_ = false;
  bool files_open_ = false;
  std::array<File, 2> files_;
};

}  // namespace tolvara
