// vusk answer: the mailbox program's side of a call that a neighbour's Tolvara
// places while the box's own Tolvara is not running. vusk answers on the box's
// line (the virtual modem's loopback address), greets the caller as a mailbox
// does, and when the caller sends the hand-over markers "g@i.p" it notes the
// port of the call in VUSKVAR.DAT and starts "tolvara /c" on the same line.
//
// A caller that begins a TLS handshake (a box with a key, docs/tls.md) is not
// greeted: the socket goes to tolvara untouched, before the handshake, and
// tolvara runs it.
//
// The line passes to tolvara as an inherited socket named in the environment:
// TOLVARA_VMODEM_LINE<driver port>=<descriptor> (docs/vmodem.md). vusk keeps its
// copy of the socket open, without touching it, until tolvara has ended, so
// that the call stays up however tolvara treats the line.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "exec/shell_quote.h"
#include "platform/process.h"
#include "platform/tcp_line.h"
#include "platform/tls_line.h"
#include "support/cp437.h"
#include "vusk_context.h"

namespace tolvara::vusk {

// answer_port.cpp
bool StoreTakeOverPort(const std::string& dir, int port);

namespace {

constexpr const char* kUsage =
    "answer --listen HOST:PORT [--modem N] [--driver-port P] [--tolvara PROGRAMM]\n"
    "               [--wait SEK] [--timeout SEK]";
constexpr std::string_view kMarker = "g@i.p";
constexpr std::size_t kKeepText = 64;  // bytes of the caller's text looked at

// The number of --key, checked against its range.
int Number(Args& args, std::string_view key, int fallback, int lo, int hi) {
  const std::optional<std::string> v = args.Option(key);
  if (!v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  if (v->empty() || *end != '\0' || n < lo || n > hi)
    throw UsageError{std::string(key) + " " + *v + ": erlaubt ist " + std::to_string(lo) +
                     ".." + std::to_string(hi)};
  return static_cast<int>(n);
}

bool SendText(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const long n = tcp::SendSome(fd, reinterpret_cast<const std::uint8_t*>(text.data()) + done,
                                 text.size() - done);
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
    if (done < text.size() && !tcp::WaitWritable(fd, 1000)) return false;
  }
  return true;
}

using SteadyClock = std::chrono::steady_clock;

// A mailbox greets a moment after the connect (a caller's modem is still busy
// with its CONNECT line) and asks again now and then while nobody answers.
constexpr int kGreetingDelayMs = 1000;
constexpr int kPromptEveryMs = 4000;

// Greets the caller and waits for the hand-over markers. True when they came;
// false when the caller hung up or `seconds` passed.
bool GreetAndWaitForMarker(int fd, const std::string& greeting, double seconds) {
  const auto start = SteadyClock::now();
  const auto until = start + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  auto next_prompt = start + std::chrono::milliseconds(kGreetingDelayMs);
  bool greeted = false;
  std::string text;
  while (SteadyClock::now() < until) {
    if (SteadyClock::now() >= next_prompt) {
      if (!SendText(fd, greeted ? Cp("\r\nBENUTZER-Name: ") : greeting)) return false;
      greeted = true;
      next_prompt = SteadyClock::now() + std::chrono::milliseconds(kPromptEveryMs);
    }
    switch (tcp::Peek(fd)) {
      case tcp::ReadState::kClosed:
        return false;
      case tcp::ReadState::kNothing:
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      case tcp::ReadState::kData:
        break;
    }
    std::uint8_t b = 0;
    if (!tcp::ReadByte(fd, &b)) return false;
    text += static_cast<char>(b);
    // A virtual modem that dialled waits for the answer before its CONNECT.
    if (!greeted && text == tcp::kCallRequest && !SendText(fd, std::string(tcp::kCallAnswer)))
      return false;
    if (text.find(kMarker) != std::string::npos) return true;
    if (text.size() > kKeepText) text.erase(0, text.size() - kMarker.size());
  }
  return false;
}

// True when the caller's first byte, within the greeting delay, begins a TLS
// handshake.
bool CallerSpeaksTls(int fd) {
  const auto until = SteadyClock::now() + std::chrono::milliseconds(kGreetingDelayMs);
  while (SteadyClock::now() < until) {
    std::uint8_t first = 0;
    const long n = tcp::Receive(fd, &first, 1, true);
    if (n != 0) return n > 0 && first == tls::kHandshakeRecord;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Answer(Context& ctx, Args& args) {
  const std::optional<std::string> listen = args.Option("--listen");
  const int modem = Number(args, "--modem", 1, 1, 255);
  const int driver_port = Number(args, "--driver-port", 0, 0, 255);
  const int wait = Number(args, "--wait", 600, 1, 86400);
  const int timeout = Number(args, "--timeout", 60, 1, 3600);
  std::optional<std::string> program = args.Option("--tolvara");
  args.ExpectCount(0, 0, kUsage);
  if (!listen) throw UsageError{std::string("--listen fehlt; Aufruf: vusk ") + kUsage};
  const std::size_t colon = listen->rfind(':');
  const int port = colon == std::string::npos ? -1 : std::atoi(listen->c_str() + colon + 1);
  if (colon == std::string::npos || port < 1 || port > 65535)
    throw UsageError{"--listen " + *listen + ": HOST:PORT erwartet"};
  if (!program) {
    const char* env = std::getenv("TOLVARA");
    program = env != nullptr && *env != '\0' ? env : "tolvara";
  }

  std::string own_name;
  try {
    ctx.RequireOwnBox();
    own_name = ctx.own_box_name;
  } catch (const UsageError&) {
    // Without a net definition the greeting has no box name; the call still works.
  }

  std::string error;
  const int lfd = tcp::Listen(listen->substr(0, colon), static_cast<std::uint16_t>(port), &error);
  if (lfd < 0) {
    Err("vusk: " + *listen + ": " + error + "\n");
    return 1;
  }
  Out("vusk: warte auf Anruf an " + *listen + "\n");
  int fd = -1;
  const auto until = SteadyClock::now() + std::chrono::seconds(wait);
  while (fd < 0 && SteadyClock::now() < until) {
    fd = tcp::Accept(lfd);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  tcp::Close(lfd);  // one call: further callers find the line busy
  if (fd < 0) {
    Out("vusk: kein Anruf\n");
    return 1;
  }
  Out("vusk: Anruf angenommen\n");
  // What a mailbox shows a caller; a neighbour's Tolvara recognises the "VUSK".
  const std::string greeting =
      "\r\nVUSK " + own_name + Cp(" - Mailbox (vusk)\r\nBENUTZER-Name: ");
  if (CallerSpeaksTls(fd)) {
    Out(Cp("vusk: TLS-Anruf, Übergabe an tolvara\n"));
  } else if (!GreetAndWaitForMarker(fd, greeting, timeout)) {
    Out(Cp("vusk: keine Übernahme-Kennung erhalten, aufgelegt\n"));
    tcp::Close(fd);
    return 1;
  }

  // The port of the answered call for tolvara /c.
  if (!StoreTakeOverPort(ctx.dir, modem)) {
    Err("vusk: " + ctx.dir + "VUSKVAR.DAT nicht geschrieben\n");
    tcp::Close(fd);
    return 1;
  }

  ProcessRequest req;
  req.command_line = ShellQuote(*program) + " /c";
  req.inherit_fds.push_back(fd);
  req.environment.emplace_back("TOLVARA_VMODEM_LINE" + std::to_string(driver_port),
                               std::to_string(fd));
  Out(Cp("vusk: Übernahme-Kennung erhalten, starte ") + In(req.command_line) + "\n");
  SystemProcessRunner runner;
  const ProcessResult r = runner.Run(req);
  tcp::Close(fd);
  if (r.outcome != ProcessResult::Outcome::kRan) {
    Err("vusk: " + In(*program) + " nicht gestartet (Fehler " + std::to_string(r.dos_error) +
        ")\n");
    return 1;
  }
  const int code = r.exit_code & 0xFF;
  Out("vusk: tolvara /c beendet, Exitcode " + std::to_string(code) + "\n");
  return code;
}

}  // namespace

void RegisterAnswerCommand(CommandTable& table) {
  table.push_back({{"answer"}, kUsage, Answer});
}

}  // namespace tolvara::vusk
