// Raw deflate streams joined into one: streams of every block kind (stored,
// fixed and dynamic codes) written by zlib are made continuable, put one after
// the other, and zlib inflates the whole to the bytes they came from.
#include "exchange/deflate_join.h"

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvara {
namespace {

// Window bits of -15 make a raw deflate stream with no header or checksum. The buffer is
// deflateBound plus 16, so a single Z_FINISH call completes the stream, and it is then cut to
// total_out.
std::vector<std::uint8_t> Deflate(const std::string& in, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, in.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A single raw inflate into a 1 MiB buffer. The output is kept only when the stream ended and all
// input was consumed; any other return code comes back as "<rc>".
std::string Inflate(const std::vector<std::uint8_t>& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END && z.avail_in == 0 ? z.total_out : 0);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<" + std::to_string(rc) + ">";
}

TEST(DeflateJoinTest, StreamsOfEveryBlockKindAreJoined) {
  // A fixed seed of 3 makes the noise and text the same on every run.
  std::mt19937 rng(3);
  std::string noise(60000, '\0'), text, mixed;
  for (char& c : noise) c = static_cast<char>(rng() & 0xFF);
  while (text.size() < 60000)
    text += "Zeile " + std::to_string(rng() % 900) + " aus dem Netz, Gruppe " +
            std::to_string(rng() % 7) + ".\r";
  // Even i takes 6000 bytes of text and odd i 4000 bytes of noise, so one stream holds data that
  // compresses very differently.
  for (int i = 0; i < 9; ++i)
    mixed += i % 2 ? noise.substr(i * 5000, 4000) : text.substr(i * 3000, 6000);
  const std::vector<std::pair<const char*, std::string>> kinds = {
      {"text", text}, {"noise", noise}, {"zeros", std::string(60000, '\0')}, {"mixed", mixed},
      {"one byte", "x"}, {"empty", ""}};
  const std::vector<std::pair<const char*, int>> strategies = {
      {"default", Z_DEFAULT_STRATEGY}, {"fixed", Z_FIXED}, {"huffman", Z_HUFFMAN_ONLY},
      {"rle", Z_RLE}, {"filtered", Z_FILTERED}};
  // Level 0 writes stored blocks and Z_FIXED writes fixed codes, and the other strategies let zlib
  // choose, which covers the block kinds.
  for (int level : {0, 1, 6, 9}) {
    for (const auto& [strategy_name, strategy] : strategies) {
      for (const auto& [kind, bytes] : kinds) {
        const std::string what = std::string(kind) + " " + strategy_name + " " +
                                 std::to_string(level);
        // Three pieces, the first two continued, the last left final.
        const std::size_t a = bytes.size() / 3, b = bytes.size() * 2 / 3;
        const std::string pieces[] = {bytes.substr(0, a), bytes.substr(a, b - a),
                                      bytes.substr(b)};
        std::vector<std::uint8_t> all;
        for (int i = 0; i < 3; ++i) {
          std::vector<std::uint8_t> s = Deflate(pieces[i], level, strategy);
          // The last piece keeps its final-block bit, so inflate reaches the stream end after all
          // three pieces.
          if (i < 2) {
            ASSERT_TRUE(MakeContinuable(&s)) << what << " piece " << i;
          }
          all.insert(all.end(), s.begin(), s.end());
        }
        EXPECT_TRUE(Inflate(all) == bytes) << what;
      }
    }
  }
}

TEST(DeflateJoinTest, NoCompleteStreamIsLeftAlone) {
  const std::vector<std::uint8_t> good = Deflate(std::string(5000, 'a') + "bcd", 6, Z_FIXED);
  std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x42);
  // The three inputs are a stream missing its last byte, a stream followed by one extra byte, and
  // a one-byte block of a reserved type. Each must be refused and left byte for byte unchanged.
  std::vector<std::uint8_t> reserved = {0x07};  // final block of the reserved type 3
  for (std::vector<std::uint8_t>* s : {&cut, &trailing, &reserved}) {
    const std::vector<std::uint8_t> before = *s;
    EXPECT_FALSE(MakeContinuable(s));
    EXPECT_EQ(*s, before);
  }
}

}  // namespace
}  // namespace tolvara
