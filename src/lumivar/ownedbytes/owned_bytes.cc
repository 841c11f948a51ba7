#include "lumivar/ownedbytes/owned_bytes.h"

#include <cstring>

#include "base/error/panic.h"

namespace quorva::lumivar {

OwnedBytes::OwnedBytes(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::from_string(std::string_view s) {
  return OwnedBytes(std::vector<uint8_t>(s.begin(), s.end()));
}

OwnedBytes OwnedBytes::slice(size_t from, size_t to) const {
  QUORVA_CHECK(from <= to && to <= len_, "OwnedBytes range out of bounds");
  return OwnedBytes(owner_, data_ + from, to - from);
}

void OwnedBytes::advance(size_t n) {
  QUORVA_CHECK(n <= len_, "OwnedBytes advanced past its end");
  data_ += n;
  len_ -= n;
}

std::string OwnedBytes::debug_string() const {
  const size_t shown = len_ <= 8 ? len_ : std::min<size_t>(len_, 10);
  std::string out = "OwnedBytes([";
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += std::to_string(data_[i]);
  }
  out += "], len=" + std::to_string(len_) + ")";
  return out;
}

}  // namespace quorva::lumivar
