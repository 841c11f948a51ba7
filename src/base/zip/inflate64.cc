#include "base/zip/inflate64.h"

#include "base/error/error.h"

namespace quorva::zip {
namespace {

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,
                                    17,   25,   33,   49,   65,   97,    129,   193,
                                    257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                    4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr size_t kWindow = 65536;

[[noreturn]] void corrupt(const char* what) {
  throw errors::Error(std::string("deflate64 data is corrupt: ") + what);
}

}  // namespace

Inflate64::Inflate64() : window_(kWindow) {}

bool Inflate64::need(unsigned bits) {
  while (bitcnt_ < bits) {
    if (in_pos_ == in_len_) return false;
    bitbuf_ |= static_cast<uint64_t>(in_[in_pos_++]) << bitcnt_;
    bitcnt_ += 8;
  }
  return true;
}

uint32_t Inflate64::take(unsigned bits) {
  uint32_t v = static_cast<uint32_t>(bitbuf_ & ((uint64_t{1} << bits) - 1));
  bitbuf_ >>= bits;
  bitcnt_ -= bits;
  return v;
}

void Inflate64::build(Huffman& h, const uint16_t* lengths, size_t n) {
  h.count.fill(0);
  for (size_t i = 0; i < n; ++i) h.count[lengths[i]]++;
  // An over-subscribed set of lengths describes no prefix code.
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) corrupt("over-subscribed code lengths");
  }
  std::array<uint16_t, 16> offs{};
  for (int len = 1; len < 15; ++len) offs[len + 1] = offs[len] + h.count[len];
  h.symbol.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<uint16_t>(i);
  }
}

int Inflate64::decode(const Huffman& h) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len < 16; ++len) {
    if (!need(1)) return -1;
    code |= static_cast<int>(take(1));
    int count = h.count[len];
    if (code - count < first) return h.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  corrupt("code not in table");
}

bool Inflate64::read_dynamic_tables() {
  if (!need(14)) return false;
  unsigned nlen = take(5) + 257;
  unsigned ndist = take(5) + 1;
  unsigned ncode = take(4) + 4;
  if (nlen > 288 || ndist > 32) corrupt("too many length or distance codes");
  uint16_t lengths[288 + 32] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    if (!need(3)) return false;
    lengths[kCodeLengthOrder[i]] = static_cast<uint16_t>(take(3));
  }
  Huffman lencode;
  build(lencode, lengths, 19);
  unsigned index = 0;
  while (index < nlen + ndist) {
    int sym = decode(lencode);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[index++] = static_cast<uint16_t>(sym);
      continue;
    }
    uint16_t len = 0;
    unsigned repeat;
    if (sym == 16) {
      if (index == 0) corrupt("repeat with no first length");
      len = lengths[index - 1];
      if (!need(2)) return false;
      repeat = 3 + take(2);
    } else if (sym == 17) {
      if (!need(3)) return false;
      repeat = 3 + take(3);
    } else {
      if (!need(7)) return false;
      repeat = 11 + take(7);
    }
    if (index + repeat > nlen + ndist) corrupt("too many lengths");
    while (repeat-- > 0) lengths[index++] = len;
  }
  if (lengths[256] == 0) corrupt("no end-of-block code");
  build(lit_, lengths, nlen);
  build(dist_, lengths + nlen, ndist);
  return true;
}

void Inflate64::put(uint8_t byte) {
  out_[out_pos_++] = byte;
  window_[total_out_ & (kWindow - 1)] = byte;
  total_out_++;
}

Inflate64::Result Inflate64::run(const uint8_t* in, size_t in_len, size_t& in_used, uint8_t* out,
                                 size_t out_len, size_t& out_written) {
  in_ = in;
  in_len_ = in_len;
  in_pos_ = 0;
  out_ = out;
  out_len_ = out_len;
  out_pos_ = 0;
  auto finish = [&](Result r) {
    in_used = in_pos_;
    out_written = out_pos_;
    return r;
  };
  for (;;) {
    // Every step starts from a saved point, so that one cut short by the end of the input leaves
    // the state as it was.
    const size_t saved_pos = in_pos_;
    const uint64_t saved_buf = bitbuf_;
    const unsigned saved_cnt = bitcnt_;
    auto starve = [&]() {
      in_pos_ = saved_pos;
      bitbuf_ = saved_buf;
      bitcnt_ = saved_cnt;
      return finish(Result::NeedInput);
    };
    switch (state_) {
      case State::Done:
        return finish(Result::Done);
      case State::BlockHeader: {
        if (!need(3)) return starve();
        bool last = take(1) != 0;
        uint32_t type = take(2);
        if (type == 0) {
          take(bitcnt_ % 8);
          last_block_ = last;
          state_ = State::StoredLength;
        } else if (type == 1) {
          uint16_t lengths[288 + 32];
          for (int i = 0; i < 144; ++i) lengths[i] = 8;
          for (int i = 144; i < 256; ++i) lengths[i] = 9;
          for (int i = 256; i < 280; ++i) lengths[i] = 7;
          for (int i = 280; i < 288; ++i) lengths[i] = 8;
          for (int i = 288; i < 320; ++i) lengths[i] = 5;
          build(lit_, lengths, 288);
          build(dist_, lengths + 288, 32);
          last_block_ = last;
          state_ = State::Codes;
        } else if (type == 2) {
          if (!read_dynamic_tables()) return starve();
          last_block_ = last;
          state_ = State::Codes;
        } else {
          corrupt("invalid block type");
        }
        break;
      }
      case State::StoredLength: {
        if (!need(32)) return starve();
        uint32_t len = take(16);
        uint32_t nlen = take(16);
        if (len != (~nlen & 0xffff)) corrupt("stored block length check");
        stored_left_ = len;
        state_ = State::Stored;
        break;
      }
      case State::Stored:
        while (stored_left_ > 0) {
          if (out_pos_ == out_len_) return finish(Result::Progress);
          if (!need(8)) return finish(Result::NeedInput);
          put(static_cast<uint8_t>(take(8)));
          stored_left_--;
        }
        state_ = last_block_ ? State::Done : State::BlockHeader;
        break;
      case State::Codes: {
        if (out_pos_ == out_len_) return finish(Result::Progress);
        int sym = decode(lit_);
        if (sym < 0) return starve();
        if (sym < 256) {
          put(static_cast<uint8_t>(sym));
          break;
        }
        if (sym == 256) {
          state_ = last_block_ ? State::Done : State::BlockHeader;
          break;
        }
        sym -= 257;
        if (sym >= 29) corrupt("invalid length code");
        if (!need(kLengthExtra[sym])) return starve();
        uint32_t len = kLengthBase[sym] + take(kLengthExtra[sym]);
        int dsym = decode(dist_);
        if (dsym < 0) return starve();
        if (dsym >= 32) corrupt("invalid distance code");
        if (!need(kDistExtra[dsym])) return starve();
        uint32_t dist = kDistBase[dsym] + take(kDistExtra[dsym]);
        if (dist > total_out_) corrupt("distance too far back");
        copy_len_ = len;
        copy_dist_ = dist;
        state_ = State::Copy;
        break;
      }
      case State::Copy:
        while (copy_len_ > 0) {
          if (out_pos_ == out_len_) return finish(Result::Progress);
          put(window_[(total_out_ - copy_dist_) & (kWindow - 1)]);
          copy_len_--;
        }
        state_ = State::Codes;
        break;
    }
  }
}

}  // namespace quorva::zip
