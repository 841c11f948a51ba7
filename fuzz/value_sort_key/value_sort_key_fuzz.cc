// Fuzz target for the sort-key decoder. Besides "no crash, no sanitizer report" it checks:
// - every refusal is an `errors::Error` (anything else escapes and aborts);
// - a decoded value's key decodes to the same value, and has the length of the bytes read (they
//   differ at most in the order of an object's fields, which the decoder accepts in any order);
// - two values read back to back compare as their keys do.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "base/error/error.h"
#include "value/sorting.h"
#include "value/value.h"

namespace {

using quorva::errors::Error;
namespace value = quorva::value;

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<value::QuorvaValue> read_one(value::SortKeyReader& r) {
  try {
    return value::read_sort_key(r);
  } catch (const Error& e) {
    check(e.display().size() > 0);
    return std::nullopt;
  }
}

int sign_bytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  value::SortKeyReader r(input);
  std::optional<value::QuorvaValue> a = read_one(r);
  if (!a) return 0;
  std::span<const uint8_t> consumed = input.first(r.position());

  value::SortKeyBuffer key = value::sort_key(*a);
  value::SortKeyReader again(key);
  value::QuorvaValue back = value::read_sort_key(again);
  check(again.at_end());
  check(back == *a);
  check(value::sort_key(back) == key);
  // Integers, escapes and the empty name have one form each, so only the order of an object's
  // fields can make the bytes read differ from the key; the length never does.
  check(key.size() == consumed.size());

  std::optional<value::QuorvaValue> b = read_one(r);
  if (!b) return 0;
  value::SortKeyBuffer key_b = value::sort_key(*b);
  auto order = value::cmp(*a, *b);
  int by_value = order < 0 ? -1 : order > 0 ? 1 : 0;
  check(sign_bytes(key, key_b) == by_value);
  return 0;
}
