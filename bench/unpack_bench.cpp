// Inflates every member of a ZIP archive with the program's reader
// (exchange/zip_packet.h), throwing the bytes away, and prints the wall time in
// seconds: the inflating part of the import's floor in bench/import_compare_bench.py.
//   bench_unpack ARCHIVE
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "exchange/zip_packet.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_unpack ARCHIVE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  tolvara::ZipReader zip;
  std::string error;
  if (!zip.Open(argv[1], &error)) {
    std::fprintf(stderr, "bench_unpack: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::uint8_t> block(1 << 20);
  for (const tolvara::ZipMemberInfo& member : zip.Members()) {
    std::unique_ptr<tolvara::ZipMemberStream> in = zip.OpenStream(member, &error);
    std::size_t got = 0;
    while (in && in->Read(block.data(), block.size(), &got) && got > 0) {
    }
    if (!in || !in->error().empty()) {
      std::fprintf(stderr, "bench_unpack: %s\n", in ? in->error().c_str() : error.c_str());
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.4f\n", took.count());
  return 0;
}
