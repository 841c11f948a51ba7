#pragma once
// The arguments of a function call as the JSON text of one value (normally an array of
// arguments in the value JSON form), kept as text and parsed only when the function runs.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace quorva::value {
class QuorvaArray;
}

namespace quorva::sync_types {

class SerializedArgs {
 public:
  // Bytes holding exactly one JSON value, optionally surrounded by whitespace; keeps the value's
  // text as written (inner spacing too) without the surrounding whitespace. Throws the JSON
  // reader's error (no error metadata) for anything else. The value need not be an array.
  static SerializedArgs from_slice(std::string_view bytes);
  // The compact text of a JSON tree, keys in their order.
  static SerializedArgs from_json(const json::Value& v);
  // An array value in the value JSON form.
  static SerializedArgs from_array(const value::QuorvaArray& args);

  const std::string& get() const { return text_; }

  // The elements of the array the text holds, in order. Anything but one array (nested at most
  // 127 deep) followed by whitespace throws the bad request "Invalid arguments provided"
  // ("InvalidArguments") with the reader's error as its cause.
  std::vector<json::Value> into_args() &&;
  std::vector<json::Value> into_args() const& { return SerializedArgs(*this).into_args(); }

  // SerializedArgs("<text escaped>").
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const SerializedArgs& a) {
    return os << a.debug_string();
  }
  friend bool operator==(const SerializedArgs&, const SerializedArgs&) = default;

 private:
  explicit SerializedArgs(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace quorva::sync_types
