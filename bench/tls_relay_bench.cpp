// A stream through a TLS line against the same stream through a plain one, on
// loopback: a writer puts 8 KB pieces into one end (as the transfer program
// does), a reader takes them from the other. With TLS each end has its session
// and relay, and the bytes go writer -> socket pair -> relay -> TLS -> relay ->
// socket pair -> reader. Besides the rate, `cpu_ms_per_MB` gives the CPU time
// of the whole process per MB: it depends little on the machine's other load,
// and the difference between the two is what the relays cost.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls_line.h"
#include "platform/tls_relay.h"

namespace tolvara {
namespace {

constexpr std::size_t kPiece = 8192;

// Two ends of a loopback TCP connection.
void TcpPair(int* a, int* b) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no listening socket");
  *a = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("no connection");
  *b = accept(listener, nullptr, nullptr);
  close(listener);
}

std::unique_ptr<tls::Identity> Key(const std::filesystem::path& path) {
  std::string fingerprint, error;
  std::filesystem::remove(path);
  if (!tls::MakeKey(path.string(), &fingerprint, &error)) throw std::runtime_error(error);
  auto id = tls::Identity::Load(path.string(), &error);
  if (!id) throw std::runtime_error(error);
  return id;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Moves `total` bytes from `in` to `out` (both blocking) and checks the count.
void Stream(int in, int out, std::size_t total) {
  std::thread writer([in, total] {
    std::vector<std::uint8_t> piece(kPiece, 0x5a);
    for (std::size_t sent = 0; sent < total;) {
      ssize_t n = write(in, piece.data(), std::min(kPiece, total - sent));
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<std::uint8_t> buf(65536);
  std::size_t got = 0;
  while (got < total) {
    ssize_t n = read(out, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  if (got != total) throw std::runtime_error("stream cut short");
}

void Report(benchmark::State& state, std::size_t total, double cpu) {
  const double mb = static_cast<double>(total) * static_cast<double>(state.iterations()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
  state.counters["cpu_ms_per_MB"] = cpu * 1000 / mb;
}

void BM_PlainLine(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  int a, b;
  TcpPair(&a, &b);
  double cpu = 0;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    Stream(a, b, total);
    cpu += CpuSeconds() - t0;
  }
  Report(state, total, cpu);
  close(a);
  close(b);
}

void BM_TlsLine(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  auto dir = std::filesystem::temp_directory_path() / ("tl-bench-relay-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto id_a = Key(dir / "A.KEY"), id_b = Key(dir / "B.KEY");
  std::filesystem::remove_all(dir);
  int a, b;
  TcpPair(&a, &b);
  auto any = [](const std::string&) { return true; };
  auto dial = tls::Session::Dial(a, *id_a, any), answer = tls::Session::Answer(b, *id_b, any);
  for (int i = 0; i < 1000; ++i) {
    auto da = dial->Handshake(), db = answer->Handshake();
    if (da == tls::Session::Step::kDone && db == tls::Session::Step::kDone) break;
    if (da == tls::Session::Step::kFailed || db == tls::Session::Step::kFailed)
      throw std::runtime_error("handshake: " + dial->failure() + answer->failure());
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    poll(p, 2, 10);
  }
  std::string error;
  auto relay_a = tls::Relay::Start(*dial, &error), relay_b = tls::Relay::Start(*answer, &error);
  if (!relay_a || !relay_b) throw std::runtime_error(error);
  double cpu = 0;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    Stream(relay_a->child_fd(), relay_b->child_fd(), total);
    cpu += CpuSeconds() - t0;
  }
  Report(state, total, cpu);
  relay_a->Stop();
  relay_b->Stop();
}

BENCHMARK(BM_PlainLine)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsLine)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tolvara

BENCHMARK_MAIN();
