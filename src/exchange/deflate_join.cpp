// Raw deflate streams joined into one: the block walk and the continuation.
#include "exchange/deflate_join.h"

#include <algorithm>
#include <iterator>

#include "util/coding.h"

namespace tolvara {

namespace {

// Walks the blocks of a raw deflate stream without producing its output: only
// the Huffman codes are decoded, to find where each block starts.
class DeflateBlockWalker {
 public:
  DeflateBlockWalker(const std::uint8_t* data, std::size_t size)
      : begin_(data), p_(data), end_(data + size) {}

  // Walks to the end of the stream. False when it is no complete, valid stream
  // that ends in the last byte given.
  bool Walk() {
    for (;;) {
      last_header_bit_ = BitPosition();
      if (!Need(3)) return false;
      const bool final = Take(1) != 0;
      const unsigned type = Take(2);
      bool ok = false;
      if (type == 0) {
        ok = SkipStored();
      } else if (type == 1) {
        ok = SkipCoded(FixedLiteralCode(), FixedDistanceCode());
      } else if (type == 2) {
        ok = SkipDynamic();
      }
      if (!ok) return false;
      if (final) break;
    }
    // The stream must end in the last byte: nothing but padding behind it.
    end_bit_ = BitPosition();
    return (end_bit_ + 7) / 8 == static_cast<std::uint64_t>(end_ - begin_);
  }

  // Bit position (from the stream's first bit) of the final block's header,
  // and of the end of the stream.
  std::uint64_t last_header_bit() const { return last_header_bit_; }
  std::uint64_t end_bit() const { return end_bit_; }

 private:
  static constexpr unsigned kFastBits = 10;
  static constexpr std::uint16_t kLong = 0xFFFF;  // a code longer than kFastBits

  // A canonical Huffman code: a table over the next kFastBits bits (entry =
  // symbol << 4 | length, 0 for no code, kLong for a longer code), and the
  // counts and symbols in code order for the longer codes, decoded bit by bit.
  struct Code {
    std::uint16_t fast[1u << kFastBits];
    std::uint16_t counts[16];
    std::uint16_t symbols[288];
  };

  std::uint64_t BitPosition() const {
    return static_cast<std::uint64_t>(p_ - begin_) * 8 - count_;
  }

  // Tops the bit buffer up to at least 56 bits while the data lasts. Bits above
  // count_ may already hold the next bytes: they are the same when read again.
  void Refill() {
    if (end_ - p_ >= 8) {
      buffer_ |= DecodeFixed64(p_) << count_;
      const unsigned bytes = (63 - count_) / 8;
      p_ += bytes;
      count_ += bytes * 8;
      return;
    }
    while (count_ <= 56 && p_ < end_) {
      buffer_ |= static_cast<std::uint64_t>(*p_++) << count_;
      count_ += 8;
    }
  }
  bool Need(unsigned n) {
    if (count_ < n) Refill();
    return count_ >= n;
  }
  unsigned Take(unsigned n) {
    const auto v = static_cast<unsigned>(buffer_ & ((std::uint64_t{1} << n) - 1));
    buffer_ >>= n;
    count_ -= n;
    return v;
  }
  bool Skip(unsigned n) {
    if (!Need(n)) return false;
    Take(n);
    return true;
  }

  // False when the lengths over-subscribe the code.
  static bool Build(const std::uint8_t* lengths, unsigned n, Code* c) {
    std::fill(std::begin(c->counts), std::end(c->counts), 0);
    for (unsigned i = 0; i < n; ++i) ++c->counts[lengths[i]];
    c->counts[0] = 0;
    int left = 1;
    std::uint16_t offsets[16] = {};
    for (unsigned len = 1; len <= 15; ++len) {
      left = (left << 1) - c->counts[len];
      if (left < 0) return false;
      if (len < 15) offsets[len + 1] = static_cast<std::uint16_t>(offsets[len] + c->counts[len]);
    }
    for (unsigned sym = 0; sym < n; ++sym)
      if (lengths[sym] != 0) c->symbols[offsets[lengths[sym]]++] = static_cast<std::uint16_t>(sym);
    std::fill(std::begin(c->fast), std::end(c->fast), 0);
    unsigned code = 0, index = 0;
    for (unsigned len = 1; len <= 15; ++len) {
      for (unsigned k = 0; k < c->counts[len]; ++k, ++code, ++index) {
        const unsigned prefix_len = std::min(len, kFastBits);
        const unsigned prefix = code >> (len - prefix_len);
        unsigned reversed = 0;
        for (unsigned b = 0; b < prefix_len; ++b)
          reversed |= ((prefix >> b) & 1u) << (prefix_len - 1 - b);
        const std::uint16_t entry =
            len <= kFastBits ? static_cast<std::uint16_t>(c->symbols[index] << 4 | len) : kLong;
        for (unsigned i = reversed; i < (1u << kFastBits); i += 1u << prefix_len)
          c->fast[i] = entry;
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol of the code; -1 for bits that are no code or at the end.
  int Decode(const Code& c) {
    if (count_ < 15) Refill();
    const std::uint16_t e = c.fast[buffer_ & ((1u << kFastBits) - 1)];
    if (e != kLong) {
      if (e == 0 || (e & 15u) > count_) return -1;
      Take(e & 15u);
      return e >> 4;
    }
    // A long code, bit by bit: the codes of each length follow each other.
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= 15 && len <= count_; ++len) {
      code |= static_cast<int>((buffer_ >> (len - 1)) & 1u);
      const int n = c.counts[len];
      if (code - first < n) {
        Take(len);
        return c.symbols[index + code - first];
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }

  bool SkipStored() {
    Take(count_ % 8);  // to the byte boundary
    if (!Need(32)) return false;
    const unsigned len = Take(16);
    const unsigned nlen = Take(16);
    if ((len ^ 0xFFFFu) != nlen) return false;
    // Whole bytes still in the buffer come first.
    unsigned skip = len;
    while (skip > 0 && count_ >= 8) {
      Take(8);
      --skip;
    }
    if (skip == 0) return true;
    if (static_cast<std::size_t>(end_ - p_) < skip) return false;
    p_ += skip;
    buffer_ = 0;  // bits read ahead belong to the bytes skipped
    return true;
  }

  bool SkipCoded(const Code& lit, const Code& dist) {
    static constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                                      1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                                      4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                        4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                        9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      const int sym = Decode(lit);
      if (sym < 256) {
        if (sym < 0) return false;
        continue;
      }
      if (sym == 256) return true;
      if (sym > 285 || !Skip(kLengthExtra[sym - 257])) return false;
      const int d = Decode(dist);
      if (d < 0 || d > 29 || !Skip(kDistanceExtra[d])) return false;
    }
  }

  bool SkipDynamic() {
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    if (!Need(14)) return false;
    const unsigned nlit = Take(5) + 257;
    const unsigned ndist = Take(5) + 1;
    const unsigned ncode = Take(4) + 4;
    if (nlit > 286 || ndist > 30) return false;
    std::uint8_t code_lengths[19] = {};
    for (unsigned i = 0; i < ncode; ++i) {
      if (!Need(3)) return false;
      code_lengths[kOrder[i]] = static_cast<std::uint8_t>(Take(3));
    }
    if (!Build(code_lengths, 19, &lit_)) return false;
    std::uint8_t lengths[286 + 30] = {};
    for (unsigned i = 0; i < nlit + ndist;) {
      const int sym = Decode(lit_);
      if (sym < 0) return false;
      if (sym < 16) {
        lengths[i++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      unsigned repeat = 0;
      std::uint8_t value = 0;
      if (sym == 16) {
        if (i == 0 || !Need(2)) return false;
        value = lengths[i - 1];
        repeat = 3 + Take(2);
      } else if (sym == 17) {
        if (!Need(3)) return false;
        repeat = 3 + Take(3);
      } else {
        if (!Need(7)) return false;
        repeat = 11 + Take(7);
      }
      if (i + repeat > nlit + ndist) return false;
      while (repeat-- > 0) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    if (!Build(lengths, nlit, &lit_) || !Build(lengths + nlit, ndist, &dist_)) return false;
    return SkipCoded(lit_, dist_);
  }

  static const Code& FixedLiteralCode() {
    static const Code c = [] {
      std::uint8_t l[288];
      for (unsigned i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      Code r{};
      Build(l, 288, &r);
      return r;
    }();
    return c;
  }
  static const Code& FixedDistanceCode() {
    static const Code c = [] {
      std::uint8_t l[30];
      std::fill(l, l + 30, 5);
      Code r{};
      Build(l, 30, &r);
      return r;
    }();
    return c;
  }

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
  std::uint64_t last_header_bit_ = 0;
  std::uint64_t end_bit_ = 0;
  Code lit_{}, dist_{};
};

}  // namespace

bool MakeContinuable(std::vector<std::uint8_t>* s) {
  DeflateBlockWalker walker(s->data(), s->size());
  if (!walker.Walk()) return false;
  const std::uint64_t header = walker.last_header_bit();
  std::uint8_t& b = (*s)[header / 8];
  const unsigned bit = static_cast<unsigned>(header % 8);
  if (((b >> bit) & 1) == 0) return false;
  b = static_cast<std::uint8_t>(b & ~(1u << bit));
  // The stored block's three header bits (all 0) go into the padding of the last
  // byte when they fit, else into one more byte; then LEN 0 and its complement.
  const unsigned end_unused = static_cast<unsigned>((8 - walker.end_bit() % 8) % 8);
  if (end_unused < 3) s->push_back(0);
  for (std::uint8_t x : {0x00, 0x00, 0xFF, 0xFF}) s->push_back(x);
  return true;
}

}  // namespace tolvara
