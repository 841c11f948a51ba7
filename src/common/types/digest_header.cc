#include "common/types/digest_header.h"

#include "base/error/error.h"

namespace quorva::common::types {

bool is_valid_header_value(std::string_view text) noexcept {
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if ((b < 32 && b != '\t') || b == 127) return false;
  }
  return true;
}

std::string DigestHeader::to_header_value() const {
  std::string out = "sha-256=" + digest.as_base64();
  if (!is_valid_header_value(out)) throw errors::Error("invalid HTTP header value");
  return out;
}

}  // namespace quorva::common::types
