// Fuzz target for the streaming ZIP reader: any bytes, handed over in uneven chunks, give entries
// or an `errors::Error`, never a crash, a sanitizer report or more inflated bytes than the bound.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "base/error/error.h"
#include "base/zip/zip_reader.h"

namespace {
constexpr uint64_t kMaxTotal = 16 * 1024 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  size_t step = size > 0 ? 1 + data[0] % 97 : 1;
  try {
    quorva::zip::ZipStreamReader r(
        [&]() -> std::optional<std::span<const uint8_t>> {
          if (at >= size) return std::nullopt;
          size_t n = std::min(step, size - at);
          auto s = std::span(data + at, n);
          at += n;
          step = step * 3 % 1009 + 1;
          return s;
        },
        kMaxTotal);
    while (auto h = r.next_entry()) {
      std::string text = r.read_entry();
      if (h->size.has_value() && text.size() > *h->size) std::abort();
    }
    if (r.total_bytes() > kMaxTotal) std::abort();
  } catch (const quorva::errors::Error&) {
  }
  return 0;
}
