#pragma once
// Small visitors shared by the stored-form readers of this target.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "value/serde.h"

namespace quorva::common::components::read_detail {

// Accepts text only and keeps it; refuses anything else with "invalid type: {}, expected {}".
class TextVisitor final : public value::serde::Visitor {
 public:
  explicit TextVisitor(std::string_view expecting) : expecting_(expecting) {}
  std::string expecting() const override { return std::string(expecting_); }
  void visit_str(std::string_view v) override { text = std::string(v); }
  void visit_string(std::string&& v) override { text = std::move(v); }
  std::string text;

 private:
  std::string_view expecting_;
};

// Skips the elements left in `seq` and returns how many there were.
inline size_t skip_rest(value::serde::SeqAccess& seq) {
  size_t n = 0;
  while (value::serde::Deserializer* d = seq.next_element()) {
    value::serde::skip(*d);
    ++n;
  }
  return n;
}

}  // namespace quorva::common::components::read_detail
