/*
 * Checks the byte-level helpers against small known inputs: fixed-width little-endian fields, the
 * length-prefixed short string in a fixed field, the bounds-checked ByteReader, the 16-bit CRC,
 * BoxSet's bit layout and CP437 conversion.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "support/cp437.h"
#include "util/boxset.h"
#include "util/coding.h"
#include "util/crc16.h"

namespace tolvara {
namespace {

TEST(Coding, FixedFieldsAreLittleEndian) {
  std::uint8_t b[4];
  EncodeFixed16(b, 0x1234);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  EXPECT_EQ(DecodeFixed16(b), 0x1234);
  EncodeFixed32(b, 0xA1B2C3D4u);
  EXPECT_EQ((std::vector<std::uint8_t>{b, b + 4}), (std::vector<std::uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  // The first two bytes, D4 C3, read back as 0xC3D4, which has its top bit set, so the signed
  // decode must come out negative.
  EXPECT_EQ(DecodeSigned16(b), static_cast<std::int16_t>(0xC3D4));
}

TEST(Coding, ShortStringIsCutToFieldAndLengthIsClipped) {
  std::array<std::uint8_t, 9> f{};
  f.fill(0xEE);
  // Ten characters go into a 9-byte field. One byte holds the length, which leaves 8 for text, so
  // "IJ" is dropped.
  EncodeShortStr(f.data(), f.size(), "ABCDEFGHIJ");
  EXPECT_EQ(f[0], 8);
  EXPECT_EQ(DecodeShortStr(f.data(), f.size()), "ABCDEFGH");
  EncodeShortStr(f.data(), f.size(), "AC");
  EXPECT_EQ(f[3], 0);  // tail zeroed
  f[0] = 200;          // damaged length byte
  // A length byte of 200 is clipped to the 8 text bytes the field can hold.
  EXPECT_EQ(DecodeShortStr(f.data(), f.size()).size(), 8u);
}

TEST(Coding, ByteReaderRefusesToReadPastTheEnd) {
  const std::uint8_t data[] = {1, 2, 3};
  ByteReader r(data);
  std::uint16_t v;
  std::uint32_t w;
  ASSERT_TRUE(r.GetFixed16(&v));
  EXPECT_EQ(v, 0x0201);
  // Only one byte is left and four are needed, so the read fails without consuming anything.
  EXPECT_FALSE(r.GetFixed32(&w));
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(Crc16, KnownAnswer) {
  EXPECT_EQ(Crc16(0, std::string_view("123456789")), 0x31C3);
  EXPECT_EQ(Crc16(0, std::string_view("")), 0);
}

TEST(BoxSet, BitLayout) {
  BoxSet s;
  s.Add(0);
  s.Add(9);
  // Bit n lands in byte n/8 at bit n%8. So 9 sets byte 1, bit 1 (0x02), and 255 sets byte 31, bit
  // 7 (0x80).
  s.Add(255);
  std::array<std::uint8_t, 32> b{};
  s.EncodeTo(b.data());
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[1], 0x02);
  EXPECT_EQ(b[31], 0x80);
  EXPECT_EQ(BoxSet::DecodeFrom(b.data()), s);
}

TEST(Cp437, RoundTripsUmlauts) {
  std::string cp = Cp("Zusätzliche Übung süß");
  // "Zus" takes three bytes, so ä is at index 3 as a single CP437 byte, where UTF-8 would need
  // two.
  EXPECT_EQ(static_cast<unsigned char>(cp[3]), 0x84);  // ä
  EXPECT_EQ(Cp437ToUtf8(cp), "Zusätzliche Übung süß");
  // A character that has no CP437 form becomes '?'.
  EXPECT_EQ(Utf8ToCp437("€"), "?");
}

}  // namespace
}  // namespace tolvara
