// Fuzz target for document stores. The input is used two ways:
// - as a store file: opening fails with an `errors::Error` or gives a reader whose document
//   reads and raw iteration either work or fail with an error, never reading outside the input;
// - as documents (split at each 0xFF): written as a store in small blocks and read back, every
//   document must come back whole, by id and by iteration.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/error/error.h"
#include "lumivar/directory/ram_directory.h"
#include "lumivar/store/store.h"

namespace {

using namespace quorva::lumivar;

void check(bool ok) {
  if (!ok) std::abort();
}

void read_as_store(const uint8_t* data, size_t size) {
  try {
    const StoreReader r = StoreReader::open(FileSlice::from_vec(std::vector<uint8_t>(data, data + size)), 2);
    for (uint32_t d = 0; d < 300; ++d) {
      try {
        r.get_document_bytes(d);
      } catch (const quorva::errors::Error&) {
      }
    }
    auto it = r.iter_raw(nullptr);
    OwnedBytes out;
    for (int n = 0; n < 3000; ++n) {
      try {
        if (!it.next(out)) break;
      } catch (const quorva::errors::Error&) {
      }
    }
  } catch (const quorva::errors::Error&) {
  }
}

void round_trip(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> docs(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF) {
      docs.emplace_back();
    } else {
      docs.back().push_back(data[i]);
    }
  }
  RamDirectory dir;
  StoreWriter w(dir.open_write("s"), size % 2 ? Compressor::lz4() : Compressor::none(), 64, false);
  for (const auto& d : docs) w.store_bytes(d);
  w.close();
  const StoreReader r = StoreReader::open(dir.open_read("s"), 1);
  for (uint32_t i = 0; i < docs.size(); ++i) {
    const OwnedBytes b = r.get_document_bytes(i);
    check(std::vector<uint8_t>(b.data(), b.data() + b.len()) == docs[i]);
  }
  auto it = r.iter_raw(nullptr);
  OwnedBytes out;
  for (const auto& d : docs) {
    check(it.next(out));
    check(std::vector<uint8_t>(out.data(), out.data() + out.len()) == d);
  }
  check(!it.next(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_as_store(data, size);
  if (size <= 8192) round_trip(data, size);
  return 0;
}
