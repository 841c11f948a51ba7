#include "lumivar/termdict/fst.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/panic.h"
#include "lumivar/common/binary.h"
#include "lumivar/ownedbytes/io_error.h"

namespace quorva::lumivar {

namespace {

constexpr uint64_t kVersion = 2;
constexpr uint64_t kNone = ~uint64_t{0};
constexpr std::string_view kCommonInputs = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

// Code 1..63 of a common input byte, 0 otherwise.
uint8_t common_idx(uint8_t b) {
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (size_t i = 0; i < kCommonInputs.size(); ++i) t[static_cast<uint8_t>(kCommonInputs[i])] = static_cast<uint8_t>(i + 1);
    return t;
  }();
  return table[b];
}

uint8_t pack_size(uint64_t v) {
  uint8_t n = 1;
  while (n < 8 && v >= (uint64_t{1} << (8 * n))) ++n;
  return n;
}

void pack(std::vector<uint8_t>& out, uint64_t v, uint8_t size) {
  for (uint8_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct BTrans {
  uint8_t inp;
  uint64_t out;
  uint64_t addr;
  friend bool operator==(const BTrans&, const BTrans&) = default;
};
struct BNode {
  bool is_final = false;
  uint64_t final_output = 0;
  std::vector<BTrans> trans;
  friend bool operator==(const BNode&, const BNode&) = default;
};
struct Last {
  uint8_t inp;
  uint64_t out;
};
struct Unfinished {
  BNode node;
  std::optional<Last> last;

  void add_output_prefix(uint64_t prefix) {
    if (node.is_final) node.final_output += prefix;
    for (auto& t : node.trans) t.out += prefix;
    if (last) last->out += prefix;
  }
};

uint64_t node_hash(const BNode& n) {
  uint64_t h = 1469598103934665603ull ^ (n.is_final ? 0x9E37 : 0) ^ (n.final_output * 0x100000001B3ull);
  for (const auto& t : n.trans) {
    h = (h ^ t.inp) * 1099511628211ull;
    h = (h ^ t.out) * 1099511628211ull;
    h = (h ^ t.addr) * 1099511628211ull;
  }
  return h ^ (h >> 29);
}

[[noreturn]] void build_error(std::string m) { throw_io(IoErrorKind::kOther, std::move(m)); }

}  // namespace

struct FstBuilder::Impl {
  static constexpr size_t kBuckets = size_t{1} << 16;
  struct Cell {
    BNode node;
    uint64_t addr = 0;
    bool used = false;
  };
  std::vector<Unfinished> stack;
  std::vector<uint8_t> last_key;
  bool has_last_key = false;
  // The registry of written nodes: two cells per bucket, the newer first. Its pages are made
  // when a bucket is first written, so that a small dictionary does not pay for the whole table.
  static constexpr size_t kPageCells = 256;
  std::vector<std::unique_ptr<Cell[]>> pages = std::vector<std::unique_ptr<Cell[]>>(2 * kBuckets / kPageCells);
  // The two cells of the bucket starting at `i` (even), null while their page is not made.
  Cell* cells_if_any(size_t i) {
    const auto& page = pages[i / kPageCells];
    return page ? &page[i % kPageCells] : nullptr;
  }
  Cell* cells_at(size_t i) {
    auto& page = pages[i / kPageCells];
    if (!page) page = std::make_unique<Cell[]>(kPageCells);
    return &page[i % kPageCells];
  }
  uint64_t last_addr = kNone;
  std::vector<uint8_t> buf;

  // Writes the node, or finds an equal one written before; returns its address.
  uint64_t compile(const BNode& node, Write& out, uint64_t& written);
  // Freezes the nodes deeper than `depth` into their parents' transitions.
  void compile_from(size_t depth, Write& out, uint64_t& written) {
    while (stack.size() > depth + 1) {
      Unfinished top = std::move(stack.back());
      stack.pop_back();
      const uint64_t addr = compile(top.node, out, written);
      Unfinished& parent = stack.back();
      parent.node.trans.push_back(BTrans{parent.last->inp, parent.last->out, addr});
      parent.last.reset();
    }
  }
};

FstBuilder::FstBuilder(Write& out) : out_(out), impl_(new Impl) {
  impl_->stack.push_back(Unfinished{});
  std::vector<uint8_t> header;
  append_u64_le(header, kVersion);
  append_u64_le(header, 0);
  out_.write_all(header);
  written_ = 16;
}

FstBuilder::~FstBuilder() { delete impl_; }

namespace {

// Writes `node` at offset `start` (the writer's count) into `buf`.
void encode_node(const BNode& node, uint64_t start, uint64_t last_addr, std::vector<uint8_t>& buf) {
  buf.clear();
  const size_t n = node.trans.size();
  auto delta_of = [&](uint64_t target) { return target == Fst::kEmptyAddress ? 0 : start - target; };
  if (!node.is_final && n == 1) {
    const BTrans& t = node.trans[0];
    const uint8_t code = common_idx(t.inp);
    if (t.out == 0 && last_addr != kNone && t.addr == last_addr) {
      if (code == 0) buf.push_back(t.inp);
      buf.push_back(static_cast<uint8_t>(0xC0 | code));
      return;
    }
    const uint8_t osize = t.out == 0 ? 0 : pack_size(t.out);
    const uint64_t delta = delta_of(t.addr);
    const uint8_t tsize = pack_size(delta);
    if (osize) pack(buf, t.out, osize);
    pack(buf, delta, tsize);
    buf.push_back(static_cast<uint8_t>(osize | (tsize << 4)));
    if (code == 0) buf.push_back(t.inp);
    buf.push_back(static_cast<uint8_t>(0x80 | code));
    return;
  }
  QUORVA_CHECK(n <= 256, "assertion failed: node.trans.len() <= 256");
  bool any_out = node.final_output != 0;
  uint8_t osize = pack_size(node.final_output);
  uint8_t tsize = 0;
  for (const auto& t : node.trans) {
    any_out |= t.out != 0;
    osize = std::max(osize, pack_size(t.out));
    tsize = std::max(tsize, pack_size(delta_of(t.addr)));
  }
  if (!any_out) osize = 0;
  if (any_out && node.is_final) pack(buf, node.final_output, osize);
  if (any_out) {
    for (size_t i = n; i-- > 0;) pack(buf, node.trans[i].out, osize);
  }
  for (size_t i = n; i-- > 0;) pack(buf, delta_of(node.trans[i].addr), tsize);
  for (size_t i = n; i-- > 0;) buf.push_back(node.trans[i].inp);
  if (n > 32) {
    uint8_t index[256];
    std::memset(index, 255, sizeof index);
    for (size_t i = 0; i < n; ++i) index[node.trans[i].inp] = static_cast<uint8_t>(i);
    buf.insert(buf.end(), index, index + 256);
  }
  buf.push_back(static_cast<uint8_t>(osize | (tsize << 4)));
  if (n == 0 || n >= 64) buf.push_back(static_cast<uint8_t>(n == 256 ? 1 : n));
  buf.push_back(static_cast<uint8_t>((node.is_final ? 0x40 : 0) | (n >= 1 && n <= 63 ? n : 0)));
}

}  // namespace

uint64_t FstBuilder::Impl::compile(const BNode& node, Write& out, uint64_t& written) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return Fst::kEmptyAddress;
  const size_t bucket = (node_hash(node) & (kBuckets - 1)) * 2;
  if (const Cell* c = cells_if_any(bucket)) {
    for (size_t k = 0; k < 2; ++k) {
      if (c[k].used && c[k].node == node) return c[k].addr;
    }
  }
  encode_node(node, written, last_addr, buf);
  out.write_all(buf);
  written += buf.size();
  last_addr = written - 1;
  Cell* c = cells_at(bucket);
  c[1] = std::move(c[0]);
  c[0] = Cell{node, last_addr, true};
  return last_addr;
}

void FstBuilder::insert(std::span<const uint8_t> key, uint64_t value) {
  Impl& s = *impl_;
  if (s.has_last_key) {
    if (std::equal(s.last_key.begin(), s.last_key.end(), key.begin(), key.end())) {
      build_error("FST keys must be unique: a key was inserted twice");
    }
    if (!std::lexicographical_compare(s.last_key.begin(), s.last_key.end(), key.begin(), key.end())) {
      build_error("FST keys must be inserted in increasing order");
    }
  }
  s.last_key.assign(key.begin(), key.end());
  s.has_last_key = true;
  ++len_;
  if (key.empty()) {
    s.stack[0].node.is_final = true;
    s.stack[0].node.final_output = value;
    return;
  }
  // The shared prefix with the previous key: outputs move towards the root as far as the
  // shared transitions allow.
  size_t i = 0;
  uint64_t out = value;
  while (i < key.size()) {
    Unfinished& node = s.stack[i];
    if (!node.last || node.last->inp != key[i]) break;
    const uint64_t common = std::min(node.last->out, out);
    const uint64_t add_prefix = node.last->out - common;
    out -= common;
    node.last->out = common;
    ++i;
    if (add_prefix != 0) s.stack[i].add_output_prefix(add_prefix);
  }
  // Freeze the nodes of the previous key past the shared prefix.
  s.compile_from(i, out_, written_);
  // The suffix.
  s.stack.back().last = Last{key[i], out};
  for (size_t k = i + 1; k < key.size(); ++k) s.stack.push_back(Unfinished{BNode{}, Last{key[k], 0}});
  s.stack.push_back(Unfinished{BNode{true, 0, {}}, std::nullopt});
}

void FstBuilder::finish() {
  Impl& s = *impl_;
  s.compile_from(0, out_, written_);
  const uint64_t root = s.compile(s.stack[0].node, out_, written_);
  std::vector<uint8_t> footer;
  append_u64_le(footer, len_);
  append_u64_le(footer, root);
  out_.write_all(footer);
  written_ += 16;
}

// --- Reading

void Fst::corrupt(const std::string& why) { throw_io(IoErrorKind::kInvalidData, "Fst data is corrupted: " + why); }

Fst Fst::open(OwnedBytes data) {
  if (data.len() < 32) corrupt("an FST is at least 32 bytes long, this one has " + std::to_string(data.len()));
  Fst f;
  f.version_ = load_u64_le(data.data());
  if (f.version_ != 1 && f.version_ != 2) corrupt("unknown FST version " + std::to_string(f.version_));
  const uint64_t type = load_u64_le(data.data() + 8);
  (void)type;
  f.num_keys_ = load_u64_le(data.data() + data.len() - 16);
  f.root_addr_ = load_u64_le(data.data() + data.len() - 8);
  f.nodes_end_ = data.len() - 16;
  if (f.root_addr_ == kEmptyAddress && data.len() != 32) corrupt("the root address is 0 but nodes are present");
  if (f.root_addr_ != kEmptyAddress && (f.root_addr_ < 16 || f.root_addr_ >= f.nodes_end_)) {
    corrupt("the root address " + std::to_string(f.root_addr_) + " lies outside the nodes");
  }
  f.data_ = std::move(data);
  return f;
}

uint8_t Fst::byte_at(uint64_t pos) const {
  if (pos < 16 || pos >= nodes_end_) corrupt("a node reaches outside the nodes");
  return data_[pos];
}

uint64_t Fst::packed_at(uint64_t pos, uint8_t size) const {
  if (size == 0 || size > 8) corrupt("invalid packed integer size " + std::to_string(size));
  if (pos < 16 || pos + size > nodes_end_ || pos + size < pos) corrupt("a node reaches outside the nodes");
  uint64_t v = 0;
  for (uint8_t i = 0; i < size; ++i) v |= uint64_t{data_[pos + i]} << (8 * i);
  return v;
}

Fst::Node Fst::node(uint64_t addr) const {
  Node n;
  n.fst_ = this;
  n.addr_ = addr;
  if (addr == kEmptyAddress) {
    n.final_ = true;
    return n;
  }
  const uint8_t state = byte_at(addr);
  const uint8_t top = state >> 6;
  if (top == 3) {
    n.kind_ = 1;
    n.ntrans_ = 1;
    const uint8_t code = state & 0x3F;
    uint64_t start = addr;
    if (code == 0) {
      n.inp_ = byte_at(addr - 1);
      start = addr - 1;
    } else {
      n.inp_ = static_cast<uint8_t>(kCommonInputs[code - 1]);
    }
    n.start_ = start;
    if (start < 17) corrupt("an adjacent transition has no node before it");
    n.target_ = start - 1;
    return n;
  }
  if (top == 2) {
    n.kind_ = 2;
    n.ntrans_ = 1;
    const uint8_t code = state & 0x3F;
    uint64_t p = addr - 1;
    if (code == 0) {
      n.inp_ = byte_at(p);
      p -= 1;
    } else {
      n.inp_ = static_cast<uint8_t>(kCommonInputs[code - 1]);
    }
    const uint8_t sizes = byte_at(p);
    const uint8_t osize = sizes & 0x0F, tsize = sizes >> 4;
    if (tsize < 1 || tsize > 8 || osize > 8) corrupt("invalid transition sizes");
    if (p < 16 + uint64_t{tsize} + osize) corrupt("a node reaches outside the nodes");
    const uint64_t delta = packed_at(p - tsize, tsize);
    n.out_ = osize ? packed_at(p - tsize - osize, osize) : 0;
    n.start_ = p - tsize - osize;
    if (delta == 0) {
      n.target_ = kEmptyAddress;
    } else {
      if (delta > n.start_ - 16) corrupt("a transition points outside the nodes");
      n.target_ = n.start_ - delta;
    }
    return n;
  }
  // Multiple transitions.
  n.kind_ = 3;
  n.final_ = (state & 0x40) != 0;
  uint64_t p = addr - 1;
  size_t count = state & 0x3F;
  if (count == 0) {
    const uint8_t c = byte_at(p);
    count = c == 1 ? 256 : c;
    p -= 1;
  }
  n.ntrans_ = count;
  const uint8_t sizes = byte_at(p);
  n.osize_ = sizes & 0x0F;
  n.tsize_ = sizes >> 4;
  if (n.osize_ > 8 || n.tsize_ > 8 || (count > 0 && n.tsize_ == 0)) corrupt("invalid transition sizes");
  n.has_index_ = count > 32 && version_ == 2;
  uint64_t below = p;  // everything else lies below the sizes byte
  const uint64_t need = (n.has_index_ ? 256 : 0) + count * (1 + uint64_t{n.tsize_} + n.osize_) +
                        (n.final_ && n.osize_ ? n.osize_ : 0);
  if (below < 16 + need) corrupt("a node reaches outside the nodes");
  if (n.has_index_) {
    below -= 256;
    n.index_start_ = below;
  }
  below -= count;
  n.inputs_start_ = below;
  below -= count * n.tsize_;
  n.deltas_start_ = below;
  below -= count * n.osize_;
  n.outputs_start_ = below;
  if (n.final_ && n.osize_) {
    below -= n.osize_;
    n.final_output_ = packed_at(below, n.osize_);
  }
  n.start_ = below;
  return n;
}

Fst::Transition Fst::Node::transition(size_t i) const {
  if (kind_ == 1 || kind_ == 2) return Transition{inp_, out_, target_};
  if (kind_ != 3 || i >= ntrans_) QUORVA_PANIC("FST transition index out of range");
  const size_t r = ntrans_ - 1 - i;
  Transition t;
  t.inp = fst_->byte_at(inputs_start_ + r);
  const uint64_t delta = fst_->packed_at(deltas_start_ + r * tsize_, tsize_);
  t.out = osize_ ? fst_->packed_at(outputs_start_ + r * osize_, osize_) : 0;
  if (delta == 0) {
    t.addr = kEmptyAddress;
  } else {
    if (delta > start_ - 16) Fst::corrupt("a transition points outside the nodes");
    t.addr = start_ - delta;
  }
  return t;
}

std::optional<size_t> Fst::Node::find_input(uint8_t b) const {
  if (kind_ == 0) return std::nullopt;
  if (kind_ == 1 || kind_ == 2) return inp_ == b ? std::optional<size_t>(0) : std::nullopt;
  if (has_index_) {
    size_t i = fst_->byte_at(index_start_ + b);
    if (ntrans_ == 256) i = b;  // every input is there; 255 is a position, not "none"
    if (i == 255 && ntrans_ < 256) return std::nullopt;
    if (i >= ntrans_) Fst::corrupt("an input index points past the transitions");
    if (fst_->byte_at(inputs_start_ + (ntrans_ - 1 - i)) != b) return std::nullopt;
    return i;
  }
  for (size_t i = 0; i < ntrans_; ++i) {
    if (fst_->byte_at(inputs_start_ + (ntrans_ - 1 - i)) == b) return i;
  }
  return std::nullopt;
}

std::optional<uint64_t> Fst::get(std::span<const uint8_t> key) const {
  Node n = root();
  uint64_t out = 0;
  for (uint8_t b : key) {
    const auto i = n.find_input(b);
    if (!i) return std::nullopt;
    const Transition t = n.transition(*i);
    out += t.out;
    n = node(t.addr);
  }
  if (!n.is_final()) return std::nullopt;
  return out + n.final_output();
}

Fst::Stream Fst::stream(const std::vector<uint8_t>* ge, const std::vector<uint8_t>* lt,
                        const std::vector<uint8_t>* le) const {
  Stream s;
  s.fst_ = this;
  if (lt) {
    s.end_ = *lt;
    s.has_end_ = true;
  } else if (le) {
    s.end_ = *le;
    s.has_end_ = true;
    s.end_inclusive_ = true;
  }
  const Node r = root();
  s.stack_.push_back(Stream::Frame{r, 0, 0});
  const std::vector<uint8_t> bound = ge ? *ge : std::vector<uint8_t>{};
  if (bound.empty()) {
    if (r.is_final()) s.pending_ = r.final_output();
    return s;
  }
  // Walk down the lower bound: every key of the subtrees passed on the left is below it.
  for (size_t d = 0; d < bound.size(); ++d) {
    Stream::Frame& top = s.stack_.back();
    const uint8_t b = bound[d];
    size_t i = 0;
    while (i < top.node.len() && top.node.transition(i).inp < b) ++i;
    if (i < top.node.len() && top.node.transition(i).inp == b) {
      const Transition t = top.node.transition(i);
      top.next = i + 1;
      s.key_.push_back(b);
      const uint64_t out = top.out + t.out;
      s.stack_.push_back(Stream::Frame{node(t.addr), 0, out});
      if (d + 1 == bound.size() && s.stack_.back().node.is_final()) {
        s.pending_ = out + s.stack_.back().node.final_output();
      }
    } else {
      top.next = i;
      break;
    }
  }
  return s;
}

bool Fst::Stream::beyond_end() const {
  if (!has_end_) return false;
  const int c = std::lexicographical_compare(key_.begin(), key_.end(), end_.begin(), end_.end())
                    ? -1
                    : (key_ == end_ ? 0 : 1);
  return end_inclusive_ ? c > 0 : c >= 0;
}

bool Fst::Stream::next() {
  if (done_) return false;
  if (pending_) {
    value_ = *pending_;
    pending_.reset();
    if (beyond_end()) {
      done_ = true;
      return false;
    }
    return true;
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next < top.node.len()) {
      const Transition t = top.node.transition(top.next++);
      key_.push_back(t.inp);
      const uint64_t out = top.out + t.out;
      stack_.push_back(Frame{fst_->node(t.addr), 0, out});
      const Node& n = stack_.back().node;
      if (n.is_final()) {
        value_ = out + n.final_output();
        if (beyond_end()) {
          done_ = true;
          return false;
        }
        return true;
      }
      continue;
    }
    stack_.pop_back();
    if (!key_.empty() && !stack_.empty()) key_.pop_back();
  }
  done_ = true;
  return false;
}

}  // namespace quorva::lumivar
