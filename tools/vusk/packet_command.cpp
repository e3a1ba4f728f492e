// vusk packet FILE: prints an exchange packet readably. For a .par file every
// record with its text from the .dat beside it; for a .sta file every status
// record; for a base name without extension both. Records are decoded with the
// program's own codecs; a cut-off tail or a text outside .dat is named where it
// is met and printing goes on. Files are read with a shared lock like the
// statistics files, so a packet tolvara is writing is waited for.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/dir_util.h"
#include "config/file_io.h"
#include "exchange/packet_records.h"
#include "support/cp437.h"
#include "support/datetime.h"
#include "support/strings.h"
#include "vusk_context.h"

namespace tolvara::vusk {
namespace {

constexpr const char* kUsage =
    "packet DATEI       (.par mit .dat daneben, .sta, oder Name ohne Endung)";
constexpr const char* kIndent = "      ";
constexpr std::size_t kHexPerLine = 16;

using Bytes = std::vector<std::uint8_t>;

// The whole file, or nothing when it does not exist.
std::optional<Bytes> ReadWhole(const std::string& path) {
  const std::optional<std::string> found = FindEntryNoCase(path);
  if (!found) return std::nullopt;
  IoErrors io;
  File f(io);
  io.CheckIO(f.OpenChecked(*found, File::Access::kRead));
  std::uint64_t size = 0;
  io.CheckIO(f.Size(&size));
  Bytes data(static_cast<std::size_t>(size));
  io.CheckIO(f.ReadExact(data.data(), data.size()));
  io.CheckIO(f.Close());
  return data;
}

std::string BoxText(const Context& ctx, std::uint8_t box) {
  const std::string name = ctx.BoxName(box);
  return name.empty() ? "#" + std::to_string(box) : name;
}

// As the program's log writes it: serial in 5 columns, "@", the box name.
std::string IdText(const Context& ctx, MsgId id) {
  return PadLeft(std::to_string(id.serial), 5) + "@" + PadRight(BoxText(ctx, id.box), 8);
}

std::string RefText(const Context& ctx, MsgId id) {
  return id.empty() && id.box == 0 ? "-" : Trim(IdText(ctx, id));
}

// Text lines (CR ends a line; LF after CR is part of the line end); other
// control characters as "<n>", as the import's junk dump shows them.
void PrintText(std::string_view text) {
  std::string line;
  auto flush = [&line] {
    Out(std::string(kIndent) + "| " + line + "\n");
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      flush();
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      flush();
    } else if (c < 32 && c != '\t') {
      line += "<" + std::to_string(c) + ">";
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) flush();
}

void PrintHex(std::span<const std::uint8_t> data) {
  for (std::size_t at = 0; at < data.size(); at += kHexPerLine) {
    std::string line =
        std::string(kIndent) + "| " + HexText(static_cast<std::uint32_t>(at), 4) + ":";
    for (std::size_t k = at; k < at + kHexPerLine && k < data.size(); ++k)
      line += " " + HexText(data[k], 2);
    Out(line + "\n");
  }
}

// A file record's contents are text when they hold nothing but printable
// characters and line ends (.EXP, .INF); anything else is shown in hex.
bool LooksLikeText(std::span<const std::uint8_t> data) {
  for (std::uint8_t c : data)
    if (c < 32 && c != '\r' && c != '\n' && c != '\t' && c != 26) return false;
  return true;
}

std::string RecordHead(const Context& ctx, const NetParRecord& r) {
  switch (r.kind) {
    case kNetKindFile:
      // The MsgId of a file record holds the sending day and the sending box.
      return "F Datei " + r.subject + "  vom " + DateTextOfDay(r.msg_id.serial) + " @ " +
             BoxText(ctx, r.msg_id.box) + "  an " + (r.target == 0 ? "Uplink" : "alle Links");
    case kNetKindPersonal:
      return std::string("P ") + IdText(ctx, r.msg_id) + " Ziel " +
             (r.target == 0 ? std::string("0 (offen)") : BoxText(ctx, r.target)) + "  Bezug " +
             RefText(ctx, r.ref_id) + "  Betreff: " + r.subject;
    case kNetKindPublic:
    case kNetKindStatus:
      return std::string(1, r.kind) + " " + IdText(ctx, r.msg_id) + " Netzgruppe " +
             std::to_string(r.NetGroup()) + "  Verteilung " + std::to_string(r.distribution) +
             "  Bezug " + RefText(ctx, r.ref_id) + "  Betreff: " + r.subject;
    default:
      return "? Art " + std::to_string(static_cast<unsigned char>(r.kind)) + " " +
             IdText(ctx, r.msg_id) + "  Betreff: " + r.subject;
  }
}

void PrintPar(const Context& ctx, const std::string& par_path, const std::string& dat_path) {
  const std::optional<Bytes> par = ReadWhole(par_path);
  if (!par) throw UsageError{"Datei nicht gefunden: " + par_path};
  const std::optional<Bytes> dat = ReadWhole(dat_path);
  const std::size_t count = par->size() / NetParRecord::kSize;
  Out(par_path + ": " + std::to_string(count) + " Records, Texte aus " + dat_path +
      (dat ? " (" + std::to_string(dat->size()) + " Bytes)" : Cp(" (nicht da)")) + "\n");
  for (std::size_t i = 0; i < count; ++i) {
    NetParRecord r;
    NetParRecord::Decode(std::span(*par).subspan(i * NetParRecord::kSize, NetParRecord::kSize),
                         &r);
    Out(PadLeft(std::to_string(i + 1), 4) + " " + RecordHead(ctx, r) + "\n");
    Out(std::string(kIndent) + "Text bei " + std::to_string(r.text_offset) + ", " +
        std::to_string(r.text_length) + " Bytes\n");
    if (!dat) continue;
    const std::uint64_t end = std::uint64_t{r.text_offset} + r.text_length;
    if (end > dat->size()) {
      Out(std::string(kIndent) + Cp("Text liegt hinter dem Ende von .dat") + "\n");
      continue;
    }
    const auto text = std::span(*dat).subspan(r.text_offset, r.text_length);
    if (r.kind != kNetKindFile || LooksLikeText(text))
      PrintText(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    else
      PrintHex(text);
  }
  if (const std::size_t rest = par->size() % NetParRecord::kSize)
    Out(std::to_string(rest) + " Bytes am Ende: kein ganzer Record\n");
}

void PrintSta(const Context& ctx, const std::string& sta_path) {
  const std::optional<Bytes> sta = ReadWhole(sta_path);
  if (!sta) throw UsageError{"Datei nicht gefunden: " + sta_path};
  const std::size_t count = sta->size() / StatusRecord::kSize;
  Out(sta_path + ": " + std::to_string(count) + " Status-Records\n");
  for (std::size_t i = 0; i < count; ++i) {
    StatusRecord r;
    StatusRecord::Decode(std::span(*sta).subspan(i * StatusRecord::kSize, StatusRecord::kSize),
                         &r);
    const char status = r.status >= 32 ? r.status : '?';
    Out(PadLeft(std::to_string(i + 1), 4) + " " +
        std::string(1, r.kind >= 32 ? r.kind : '?') + " " + IdText(ctx, r.msg_id) + " an " +
        PadRight(BoxText(ctx, r.dest_box), 8) + " Status " + std::string(1, status) + "  " +
        DateTextOfDay(r.day) + " " + ClockText(r.minute) + "\n");
  }
  if (const std::size_t rest = sta->size() % StatusRecord::kSize)
    Out(std::to_string(rest) + " Bytes am Ende: kein ganzer Record\n");
}

int Packet(Context& ctx, Args& args) {
  args.ExpectCount(1, 1, kUsage);
  std::string given = args.rest()[0];
  // A bare name is also looked for in the box's exchange directory.
  if (given.find('/') == std::string::npos && !FindEntryNoCase(given) &&
      !FindEntryNoCase(given + ".par") && !FindEntryNoCase(given + ".sta"))
    given = ctx.dirs().net + "IO/" + given;

  const std::size_t slash = given.rfind('/');
  const std::size_t dot = given.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string ext = has_ext ? UpCase(given.substr(dot)) : "";
  const std::string base = has_ext ? given.substr(0, dot) : given;
  if (has_ext && ext != ".PAR" && ext != ".DAT" && ext != ".STA")
    throw UsageError{"kein Paket (.par, .dat, .sta): " + given + "\nAufruf: " + kUsage};

  // Names are a help, not a need: without a net definition numbers stand alone.
  try {
    ctx.RequireOwnBox();
  } catch (const UsageError&) {
  }
  if (ext == ".STA") {
    PrintSta(ctx, given);
  } else if (has_ext) {
    PrintPar(ctx, ext == ".PAR" ? given : base + ".par", base + ".dat");
  } else {
    const bool par = FindEntryNoCase(base + ".par").has_value();
    const bool sta = FindEntryNoCase(base + ".sta").has_value();
    if (!par && !sta) throw UsageError{"kein Paket " + base + " (.par oder .sta)"};
    if (par) PrintPar(ctx, base + ".par", base + ".dat");
    if (sta) PrintSta(ctx, base + ".sta");
  }
  return 0;
}

}  // namespace

void RegisterPacketCommand(CommandTable& table) {
  table.push_back({{"packet"}, kUsage, Packet});
}

}  // namespace tolvara::vusk
