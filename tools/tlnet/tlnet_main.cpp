// tlnet: the network-definition tool. It compiles one readable description of the
// whole network (docs/network-description.md) into the files NET-ALL.DAT,
// NET-GRP.DAT and BOX-GRP.DAT of any box, and prints existing files.
//
//   tlnet check NETWORK-FILE
//   tlnet build NETWORK-FILE BOX OUTDIR
//   tlnet build-all NETWORK-FILE OUTROOT        (OUTROOT/<NAME>/ for every box)
//   tlnet show FILE
//
// Exit codes: 0 done, 1 bad description, bad file or failed write, 2 usage.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/version.h"
#include "netdef/network_description.h"
#include "platform/tls_line.h"
#include "output.h"
#include "show.h"
#include "support/cp437.h"

namespace tolvara::tlnet {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Used for --help on stdout and for every argument error on stderr.
void Usage(std::ostream& out) {
  out << "usage: tlnet check NETWORK-FILE\n"
         "       tlnet build NETWORK-FILE BOX OUTDIR\n"
         "       tlnet build-all NETWORK-FILE OUTROOT\n"
         "       tlnet show FILE\n"
         "       tlnet keygen KEYFILE\n"
         "       tlnet fingerprint KEYFILE\n"
         "       tlnet --help | --version\n"
         "\n"
         "check      reads a network description and reports every error in it\n"
         "build      writes NET-ALL.DAT, NET-GRP.DAT, BOX-GRP.DAT and NET-KEYS.TXT of box\n"
         "           BOX (name or number) into OUTDIR\n"
         "build-all  the same for every box, each into OUTROOT/<box name>/\n"
         "show       prints a NET-ALL.DAT, NET-GRP.DAT or BOX-GRP.DAT readably\n"
         "keygen     makes the box's key pair once: the private key into KEYFILE (mode\n"
         "           0600, never replaced), and prints its fingerprint\n"
         "fingerprint prints the fingerprint of a key (private, public) or certificate,\n"
         "           for the key=SHA256:... of the box in the network description\n"
         "\n"
         "An existing BOX-GRP.DAT is kept (it holds records received from the network);\n"
         "an existing NET-GRP.DAT is kept unless the description has netgrp records.\n"
         "The format of the description: docs/network-description.md.\n";
}

// Reads a whole file under a shared lock, as tolvara reads the files it shares.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>* out, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a file held under an exclusive lock, such as the one WriteFiles takes, fail at
  // once as a sharing violation instead of waiting.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    *error = path + " is in use (sharing violation)";
    ::close(fd);
    return false;
  }
  out->clear();
  // Reads in 64 KiB chunks until read returns 0, retrying on EINTR, so a file of any size is
  // loaded whole.
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

// Reports a read failure, or each parse error as path:line: error: message, on stderr. Both cases
// return nullopt, so callers only test for a value.
std::optional<NetworkDescription> LoadDescription(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!ReadFile(path, &bytes, &error)) {
    std::cerr << "tlnet: " << error << "\n";
    return std::nullopt;
  }
  std::vector<DescriptionError> errors;
  auto d = NetworkDescription::Parse(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &errors);
  if (!d) {
    for (const DescriptionError& e : errors) {
      std::cerr << path;
      if (e.line > 0) std::cerr << ":" << e.line;
      std::cerr << ": error: " << e.message << "\n";
    }
    std::cerr << "tlnet: " << errors.size() << " error" << (errors.size() == 1 ? "" : "s")
              << " in " << path << "; nothing written\n";
  }
  return d;
}

// Makes four files for the box. NET-ALL.DAT and the key file are always replaced. NET-GRP.DAT is
// kept if already present when the description has no netgrp records. BOX-GRP.DAT is written empty
// only where none exists.
std::vector<OutputFile> FilesOf(const NetworkDescription& d, std::uint8_t box) {
  std::vector<OutputFile> files;
  files.push_back({"NET-ALL.DAT", EncodeNetAll(d.BuildNetAll(box)), false});
  files.push_back({"NET-GRP.DAT", d.BuildNetGrp(), d.net_grp_records().empty()});
  files.push_back({"BOX-GRP.DAT", NetworkDescription::EmptyBoxGrp(), true});
  const std::string keys = EncodeNetKeys(d.BuildNetKeys(box));
  files.push_back({kNetKeysFile, std::vector<std::uint8_t>(keys.begin(), keys.end()), false});
  return files;
}

// Tries the argument first as a box name, converted to CP437 as names are stored. Otherwise it
// must be a whole decimal number from 1 to kMaxBoxes that names an existing box; "2x" fails
// because end stops short of the terminator. 0 means no box.
std::uint8_t ResolveBox(const NetworkDescription& d, const std::string& arg) {
  if (std::uint8_t b = d.FindBox(Utf8ToCp437(arg))) return b;
  char* end = nullptr;
  long n = std::strtol(arg.c_str(), &end, 10);
  if (!arg.empty() && *end == '\0' && n >= 1 && n <= kMaxBoxes && d.box(static_cast<std::uint8_t>(n)))
    return static_cast<std::uint8_t>(n);
  return 0;
}

// Notes are printed even when writing fails, so files kept or written before the error are still
// reported.
int Write(const std::string& dir, const std::vector<OutputFile>& files) {
  std::vector<std::string> notes;
  std::string error = WriteFiles(dir, files, &notes);
  for (const std::string& n : notes) std::cout << n << "\n";
  if (!error.empty()) {
    std::cerr << "tlnet: " << error << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int Check(const std::vector<std::string>& args) {
  // The comma expression prints the usage text and then returns kExitUsage.
  if (args.size() != 1) return Usage(std::cerr), kExitUsage;
  auto d = LoadDescription(args[0]);
  if (!d) return kExitFailed;
  // Reaching here means the description parsed without errors; only its counts are printed.
  std::cout << args[0] << ": " << d->boxes().size() << " boxes, " << d->net_groups().size()
            << " net groups, " << d->addresses().size() << " address entries, "
            << d->net_grp_records().size() << " NET-GRP records: ok\n";
  return kExitOk;
}

int Build(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage(std::cerr), kExitUsage;
  auto d = LoadDescription(args[0]);
  if (!d) return kExitFailed;
  std::uint8_t box = ResolveBox(*d, args[1]);
  if (box == 0) {
    std::cerr << "tlnet: no box '" << args[1] << "' in " << args[0] << "; nothing written\n";
    return kExitFailed;
  }
  return Write(args[2], FilesOf(*d, box));
}

int BuildAll(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage(std::cerr), kExitUsage;
  auto d = LoadDescription(args[0]);
  if (!d) return kExitFailed;
  std::string root = args[1];
  // Appends a slash so each box's directory becomes the root followed by the box name.
  if (!root.empty() && root.back() != '/') root += '/';
  int rc = kExitOk;
  // A failure for one box does not stop the others; the run as a whole then returns 1.
  for (const auto& b : d->boxes()) {
    if (Write(root + Cp437ToUtf8(b.name), FilesOf(*d, b.number)) != kExitOk) rc = kExitFailed;
  }
  return rc;
}

// keygen and fingerprint: one key file in, its fingerprint out.
int KeyCommand(const std::vector<std::string>& args,
               bool (*work)(const std::string&, std::string*, std::string*)) {
  // work fills fingerprint on success, and it is printed on stdout; on failure its error goes to
  // stderr with exit 1.
  if (args.size() != 1) return Usage(std::cerr), kExitUsage;
  std::string fingerprint, error;
  if (!work(args[0], &fingerprint, &error)) {
    std::cerr << "tlnet: " << error << "\n";
    return kExitFailed;
  }
  std::cout << fingerprint << "\n";
  return kExitOk;
}

int Show(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage(std::cerr), kExitUsage;
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!ReadFile(args[0], &bytes, &error)) {
    std::cerr << "tlnet: " << error << "\n";
    return kExitFailed;
  }
  // The kind of file by its name, else by its size.
  std::string base = args[0].substr(args[0].find_last_of('/') + 1);
  // Uppercases the name so a lowercase net-grp.dat is still recognised. The base is everything
  // after the last slash, or the whole path when there is none, because npos + 1 wraps to 0.
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool ok;
  // A known name wins. Otherwise a file of exactly 131072 bytes is shown as NET-GRP.DAT and one of
  // 16320 bytes as BOX-GRP.DAT. Anything else falls to NET-ALL.DAT, whose size check reports any
  // mismatch.
  if (base == "NET-GRP.DAT" || (base != "NET-ALL.DAT" && base != "BOX-GRP.DAT" &&
                                bytes.size() == 131072))
    ok = ShowNetGrp(bytes, std::cout);
  else if (base == "BOX-GRP.DAT" || (base != "NET-ALL.DAT" && bytes.size() == 16320))
    ok = ShowBoxGrp(bytes, std::cout);
  else
    ok = ShowNetAll(bytes, std::cout);
  return ok ? kExitOk : kExitFailed;
}

}  // namespace
}  // namespace tolvara::tlnet

int main(int argc, char** argv) {
  using namespace tolvara::tlnet;
  if (argc < 2) {
    Usage(std::cerr);
    return kExitUsage;
  }
  const std::string cmd = argv[1];
  // Everything after the command; each handler checks its own argument count.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "check") return Check(args);
  if (cmd == "build") return Build(args);
  if (cmd == "build-all") return BuildAll(args);
  if (cmd == "show") return Show(args);
  if (cmd == "keygen") return KeyCommand(args, tolvara::tls::MakeKey);
  if (cmd == "fingerprint") return KeyCommand(args, tolvara::tls::FingerprintOfFile);
  // Help is the only path that prints usage to stdout and exits 0.
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    Usage(std::cout);
    return kExitOk;
  }
  if (cmd == "--version") {
    std::cout << "tlnet " << tolvara::kVersionText << "\n";
    return kExitOk;
  }
  std::cerr << "tlnet: unknown command '" << cmd << "'\n";
  Usage(std::cerr);
  return kExitUsage;
}
