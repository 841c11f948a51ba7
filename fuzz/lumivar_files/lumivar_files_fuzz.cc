// Fuzz target for the small readers of a segment. The input is read as a composite file (and
// every sub-file it names), as a whole file with a footer (through a managed directory), as a
// bitset and an alive bitset, as a field-norm file, as ".managed.json" and as "meta.json".
// Each either works or fails with an `errors::Error`, never reading outside the input; a
// composite file's sub-files lie inside it, and a bitset's count matches its bits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/error/error.h"
#include "lumivar/common/bitset.h"
#include "lumivar/core/index_meta.h"
#include "lumivar/directory/composite_file.h"
#include "lumivar/directory/managed_directory.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/fieldnorm/fieldnorm.h"
#include "lumivar/postings/alive_bitset.h"

namespace {

using namespace quorva::lumivar;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (const quorva::errors::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  guarded([&] {
    const FileSlice body = FileSlice::from_vec(bytes);
    const CompositeFile c = CompositeFile::open(body);
    for (const auto& [addr, range] : c.offsets()) {
      check(range.first <= range.second && range.second <= size);
      c.open_read_with_idx(addr.field, addr.idx)->read_bytes();
    }
    const FieldNormReaders norms = FieldNormReaders::open(body);
    for (uint32_t f = 0; f < 4; ++f) {
      if (auto r = norms.get_field(Field{f})) r->norm(r->num_docs() + 3);
    }
  });
  guarded([&] {
    RamDirectory ram;
    ram.atomic_write("f", bytes);
    ManagedDirectory::wrap(ram.box_clone()).open_read("f").read_bytes();
  });
  guarded([&] {
    std::span<const uint8_t> c(bytes);
    const BitSet b = BitSet::deserialize(c);
    uint64_t n = 0;
    for (uint32_t i = 0; i < b.max_value(); ++i) n += b.contains(i);
    check(n <= b.len());
  });
  guarded([&] {
    const AliveBitSet a = AliveBitSet::open(OwnedBytes(bytes));
    check(a.iter_alive().size() == a.num_alive_docs());
    a.is_alive(a.num_bits() + 1);
  });
  guarded([&] {
    RamDirectory ram;
    ram.atomic_write(kManagedFilepath, bytes);
    ManagedDirectory::wrap(ram.box_clone());
  });
  guarded([&] {
    RamDirectory ram;
    ram.atomic_write(kMetaFilepath, bytes);
    auto registry = LiveSegmentRegistry::create();
    const IndexMeta meta = load_metas(ram, *registry);
    meta.to_pretty_json();
  });
  return 0;
}
