#pragma once
// A streaming inflater for Deflate64 ("enhanced deflate", ZIP method 9): deflate with a 64 KiB
// window, length code 285 standing for 3 plus a 16-bit extra, and the distance codes 30 and 31.
// No Debian library decodes it, so it is written here.
//
// It works over whatever bytes its caller has: each step that needs more bits than the input
// holds (a block header, a code table, one literal or match) is rolled back whole and reported
// as `NeedInput`, so the caller may hand over the rest in any number of later calls. Output is
// written into the caller's buffer as far as it reaches; a match cut short by a full buffer goes
// on in the next call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorva::zip {

class Inflate64 {
 public:
  enum class Result { Progress, NeedInput, Done };

  Inflate64();

  // Consumes input from `in` (counted in `in_used`) and writes output into `out` (counted in
  // `out_written`). `Done` after the final block; `NeedInput` when nothing more can be done
  // without more input; `Progress` when the output buffer filled up. Throws `errors::Error` on
  // corrupt data.
  Result run(const uint8_t* in, size_t in_len, size_t& in_used, uint8_t* out, size_t out_len,
             size_t& out_written);

 private:
  struct Huffman {
    std::array<uint16_t, 16> count{};
    std::vector<uint16_t> symbol;
  };
  enum class State { BlockHeader, StoredLength, Stored, Codes, Copy, Done };

  bool need(unsigned bits);
  uint32_t take(unsigned bits);
  // -1 when more input is needed; throws on a code that is not in the table.
  int decode(const Huffman& h);
  static void build(Huffman& h, const uint16_t* lengths, size_t n);
  // False when more input is needed.
  bool read_dynamic_tables();
  void put(uint8_t byte);

  State state_ = State::BlockHeader;
  bool last_block_ = false;
  uint64_t bitbuf_ = 0;
  unsigned bitcnt_ = 0;
  const uint8_t* in_ = nullptr;
  size_t in_len_ = 0;
  size_t in_pos_ = 0;
  uint8_t* out_ = nullptr;
  size_t out_len_ = 0;
  size_t out_pos_ = 0;
  uint32_t stored_left_ = 0;
  uint32_t copy_len_ = 0;
  uint32_t copy_dist_ = 0;
  Huffman lit_;
  Huffman dist_;
  std::vector<uint8_t> window_;
  uint64_t total_out_ = 0;
};

}  // namespace quorva::zip
