// Fuzz target for the search segment side files. The input is used three ways:
// - as an id tracker file: a load either fails with an `errors::Error` or gives a tracker whose
//   lookups agree with its stored ids (a found offset holds exactly the id looked up);
// - as a deleted bitset file: a load either fails with an `errors::Error` or gives a bitset whose
//   count matches its bits, and which writes back as the input with the bits past its length
//   cleared;
// - as a list of 16-byte ids (short inputs): written as an id tracker and loaded back, every id
//   must map to its offset; the write may only fail when an id occurs twice.
// Files live in a memfd, opened by path through /proc/self/fd.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "common/deleted_bitset/deleted_bitset.h"
#include "common/id_tracker/memory_id_tracker.h"
#include "common/id_tracker/static_id_tracker.h"

namespace {

using quorva::common::deleted_bitset::DeletedBitset;
using quorva::common::id_tracker::MemoryIdTracker;
using quorva::common::id_tracker::QuorvaId;
using quorva::common::id_tracker::StaticIdTracker;
using quorva::errors::Error;

void check(bool ok) {
  if (!ok) std::abort();
}

struct MemFile {
  int fd;
  std::string path;
  MemFile() : fd(::memfd_create("segment-file", 0)), path("/proc/self/fd/" + std::to_string(fd)) {
    check(fd >= 0);
  }
  void set(const uint8_t* data, size_t size) {
    check(::ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      check(n > 0);
      done += static_cast<size_t>(n);
    }
  }
};

MemFile& mem_file() {
  static MemFile f;
  return f;
}

QuorvaId id_at(const uint8_t* p) {
  QuorvaId id;
  std::memcpy(id.data(), p, 16);
  return id;
}

void id_tracker_file(const uint8_t* data, size_t size) {
  mem_file().set(data, size);
  try {
    StaticIdTracker t = StaticIdTracker::load_from_path(mem_file().path);
    check(9 + 16ull * t.count() <= size);
    uint32_t probes = std::min<uint32_t>(t.count(), 512);
    for (uint32_t i = 0; i < probes; ++i) {
      auto id = t.get_quorva_id(i);
      check(id.has_value());
      auto found = t.lookup(*id);
      if (found) check(t.get_quorva_id(*found) == id);
    }
    check(!t.get_quorva_id(t.count()).has_value());
    // Keys from anywhere in the input.
    for (size_t at = 0; at + 16 <= size && at < 4096; at += 7) {
      QuorvaId key = id_at(data + at);
      if (auto found = t.lookup(key)) check(t.get_quorva_id(*found) == key);
    }
  } catch (const Error& e) {
    check(!e.display().empty());
  }
}

void deleted_bitset_file(const uint8_t* data, size_t size) {
  mem_file().set(data, size);
  try {
    DeletedBitset b = DeletedBitset::load_from_path(mem_file().path);
    uint64_t ones = 0;
    for (uint64_t i = 0; i < b.len(); ++i) ones += b.is_deleted(static_cast<uint32_t>(i));
    check(ones == b.num_deleted());
    check(b.is_deleted(static_cast<uint32_t>(std::min<uint64_t>(b.len(), UINT32_MAX))));
    std::vector<uint8_t> out;
    b.write(out);
    check(out.size() == size);
    std::vector<uint8_t> expected(data, data + size);
    if (b.len() % 64 != 0) {
      // The bits of the last word past the length are written as 0.
      size_t last = size - 8;
      for (size_t bit = b.len() % 64; bit < 64; ++bit)
        expected[last + bit / 8] &= ~(1u << (bit % 8));
    }
    check(out == expected);
  } catch (const Error& e) {
    check(!e.display().empty());
  }
}

void id_list(const uint8_t* data, size_t size) {
  size_t n = std::min<size_t>(size / 16, 512);
  MemoryIdTracker tracker;
  std::vector<QuorvaId> ids;
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(id_at(data + 16 * i));
    tracker.insert(static_cast<uint32_t>(i), ids.back());
  }
  std::vector<QuorvaId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  bool duplicates = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  std::vector<uint8_t> bytes;
  try {
    bytes = tracker.to_bytes();
  } catch (const Error& e) {
    check(duplicates && e.display() == "Failed to create CsfMap");
    return;
  }
  check(!duplicates || n < 2);
  mem_file().set(bytes.data(), bytes.size());
  StaticIdTracker t = StaticIdTracker::load_from_path(mem_file().path);
  check(t.count() == n);
  for (size_t i = 0; i < n; ++i) {
    check(t.lookup(ids[i]) == i);
    check(t.get_quorva_id(static_cast<uint32_t>(i)) == ids[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  id_tracker_file(data, size);
  deleted_bitset_file(data, size);
  id_list(data, size);
  return 0;
}
