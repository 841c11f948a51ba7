#pragma once
// A finite state transducer map from byte strings to u64 (in term dictionaries: term bytes to
// term ordinals), in this byte format:
//
//   u64 version (2; 1 is read too), u64 type (0), the nodes, u64 number of keys, u64 root address.
//
// Nodes are written children first; a node's address is the offset of its last byte (its state
// byte), so every transition points to a lower address. The empty final node is never written:
// its address is 0. A key's value is the sum of the outputs along its path plus the final output
// of the node where it ends. Three node kinds, by the top two bits of the state byte:
// 11cccccc one transition to the node written just before (output 0, not final); 10cccccc one
// transition; 0fnnnnnn any number of transitions, f = final. cccccc is the index (1..63) of a
// common input byte, 0 when the input byte is stored below the state byte. Transition targets
// are stored as node start - target (0 for the empty final node), packed in the fewest bytes.
//
// The builder takes keys in strictly increasing byte order and shares equal suffixes through a
// bounded cache of written nodes. The reader checks every offset it follows: a damaged FST reads
// as an error (`IoError` of kind invalid data), never outside its bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumivar/common/writer.h"
#include "lumivar/ownedbytes/owned_bytes.h"

namespace quorva::lumivar {

class FstBuilder {
 public:
  // Writes the 16-byte header to `out` at once.
  explicit FstBuilder(Write& out);
  ~FstBuilder();
  FstBuilder(const FstBuilder&) = delete;
  FstBuilder& operator=(const FstBuilder&) = delete;

  // A duplicate or out-of-order key is refused (an `IoError` of kind other).
  void insert(std::span<const uint8_t> key, uint64_t value);
  // Writes the remaining nodes and the footer.
  void finish();
  uint64_t len() const { return len_; }
  // Bytes written so far.
  uint64_t written() const { return written_; }

 private:
  struct Impl;
  Write& out_;
  uint64_t written_ = 0;
  uint64_t len_ = 0;
  Impl* impl_;
};

class Fst {
 public:
  static constexpr uint64_t kEmptyAddress = 0;

  // Checks the header and footer: at least 32 bytes, version 1 or 2, a root address of 0 only in
  // a 32-byte FST. Refusals are `IoError`s of kind invalid data, "Fst data is corrupted: {}".
  static Fst open(OwnedBytes data);

  struct Transition {
    uint8_t inp;
    uint64_t out;
    uint64_t addr;
  };

  // A node read in place; every accessor is bounds-checked.
  class Node {
   public:
    bool is_final() const { return final_; }
    uint64_t final_output() const { return final_output_; }
    size_t len() const { return ntrans_; }
    Transition transition(size_t i) const;
    // The index of the transition on `b`, if any.
    std::optional<size_t> find_input(uint8_t b) const;
    uint64_t addr() const { return addr_; }

   private:
    friend class Fst;
    const Fst* fst_ = nullptr;
    uint64_t addr_ = 0;
    uint64_t start_ = 0;
    uint8_t kind_ = 0;  // 0 empty final, 1 adjacent, 2 single, 3 multi
    bool final_ = false;
    uint64_t final_output_ = 0;
    size_t ntrans_ = 0;
    // single and adjacent
    uint8_t inp_ = 0;
    uint64_t out_ = 0;
    uint64_t target_ = 0;
    // multi
    uint8_t osize_ = 0, tsize_ = 0;
    uint64_t inputs_start_ = 0, deltas_start_ = 0, outputs_start_ = 0, index_start_ = 0;
    bool has_index_ = false;
  };

  Node root() const { return node(root_addr_); }
  Node node(uint64_t addr) const;
  std::optional<uint64_t> get(std::span<const uint8_t> key) const;
  uint64_t len() const { return num_keys_; }
  uint64_t version() const { return version_; }
  const OwnedBytes& bytes() const { return data_; }

  // Keys in increasing byte order, with their values, within optional bounds: from `ge`
  // (inclusive) and below `lt` (exclusive) or up to `le` (inclusive).
  class Stream {
   public:
    bool next();
    const std::vector<uint8_t>& key() const { return key_; }
    uint64_t value() const { return value_; }

   private:
    friend class Fst;
    struct Frame {
      Node node;
      size_t next;
      uint64_t out;
    };
    bool beyond_end() const;
    const Fst* fst_ = nullptr;
    std::vector<Frame> stack_;
    std::vector<uint8_t> key_;
    uint64_t value_ = 0;
    std::optional<uint64_t> pending_;  // a final key found while seeking, not yet returned
    std::vector<uint8_t> end_;
    bool has_end_ = false;
    bool end_inclusive_ = false;
    bool done_ = false;
  };
  Stream stream(const std::vector<uint8_t>* ge = nullptr, const std::vector<uint8_t>* lt = nullptr,
                const std::vector<uint8_t>* le = nullptr) const;

 private:
  [[noreturn]] static void corrupt(const std::string& why);
  uint8_t byte_at(uint64_t pos) const;
  uint64_t packed_at(uint64_t pos, uint8_t size) const;
  OwnedBytes data_;
  uint64_t version_ = 2;
  uint64_t num_keys_ = 0;
  uint64_t root_addr_ = 0;
  uint64_t nodes_end_ = 0;  // the nodes lie in [16, nodes_end_)
};

}  // namespace quorva::lumivar
