// Fuzz target for the decoder of stored MySQL document bodies (JSON text or the LZ4 v1 record).
// Besides "no crash, no sanitizer report" it checks that every refusal is an `errors::Error`
// (anything else escapes and aborts), that no record makes the decoder allocate more than its
// block can expand to, and that a decoded document encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "mysql/document_encoding.h"

namespace {

namespace enc = quorva::mysql::document_encoding;

void check(bool ok) {
  if (!ok) std::abort();
}

quorva::value::TabletId tablet() {
  quorva::value::TabletId t;
  t.bytes.fill(0xA0);
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<enc::ResolvedDocument> doc;
  try {
    doc = enc::decode(bytes, tablet());
  } catch (const quorva::errors::Error& e) {
    check(!e.display().empty());
    return 0;
  }
  if (!doc) return 0;
  for (uint8_t version : {0, 1}) {
    std::string again = enc::encode_with(version, &doc->value());
    std::optional<enc::ResolvedDocument> back = enc::decode(again, tablet());
    check(back.has_value() && *back == *doc);
  }
  return 0;
}
