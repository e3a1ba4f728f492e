// Packs files into a ZIP archive the way the program packs a link's export
// (exchange/zip_packet.h) and prints the wall time in seconds; bench/packet_bench.py
// compares it with Info-ZIP's zip on the same files.
//   bench_pack [--threads N] ARCHIVE FILE...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/zip_packet.h"

int main(int argc, char** argv) {
  tolvara::ZipWriteOptions options;
  int i = 1;
  if (argc > 2 && std::strcmp(argv[1], "--threads") == 0) {
    options.threads = static_cast<unsigned>(std::atoi(argv[2]));
    i = 3;
  }
  if (argc - i < 2) {
    std::fprintf(stderr, "usage: bench_pack [--threads N] ARCHIVE FILE...\n");
    return 2;
  }
  const std::string archive = argv[i++];
  std::vector<tolvara::ZipWriteMember> members;
  for (; i < argc; ++i) {
    std::string path = argv[i];
    const std::size_t cut = path.rfind('/');
    members.push_back({cut == std::string::npos ? path : path.substr(cut + 1), path});
  }
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  if (!tolvara::WriteZipArchive(archive, members, options, &error)) {
    std::fprintf(stderr, "bench_pack: %s\n", error.c_str());
    return 1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.4f\n", took.count());
  return 0;
}
