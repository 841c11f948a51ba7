// Fuzz target for the readers of the JSON forms of document values. Besides "no crash, no
// sanitizer report, only errors::Error thrown" it checks:
// - the text reader and the tree reader of the internal form agree (both refuse, or both give the
//   same value) on every text the JSON reader parses, and the text reader refuses what it cannot;
// - a value read writes back, in the internal form and in the clean lossless form, to text that
//   reads to the same value (float bits included), and the tree and text writers agree;
// - the value goes through the generic serializer bridge unchanged;
// - the clean lossless reader's values round-trip the same way.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "value/value_json.h"
#include "value/value_serde.h"

namespace {

using quorva::errors::Error;
namespace json = quorva::json;
namespace value = quorva::value;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_round_trips(const value::QuorvaValue& v) {
  std::string text = value::json_serialize(v);
  check(value::json_deserialize(text) == v);
  check(json::to_string(value::to_internal_json(v)) == text);
  check(value::from_internal_json(json::parse(text)) == v);
  check(value::from_clean_lossless(json::parse(json::to_string(value::export_clean_lossless(v)))) == v);
  (void)json::to_string(value::export_clean(v));

  value::ValueDeserializer d(v);
  check(value::deserialize_value(d) == v);
  check(value::to_quorva_value(value::ValueItem(v)) == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<value::QuorvaValue> streamed;
  try {
    streamed = value::json_deserialize(text);
  } catch (const Error&) {
  }
  if (streamed) check_round_trips(*streamed);

  json::ReadOptions lenient;
  lenient.refuse_duplicate_keys = false;
  std::optional<json::Value> tree;
  try {
    tree = json::parse(text, lenient);
  } catch (const Error&) {
  }
  if (!tree) {
    check(!streamed);
    return 0;
  }

  std::optional<value::QuorvaValue> from_tree;
  try {
    from_tree = value::from_internal_json(*tree);
  } catch (const Error&) {
  }
  // With a repeated key the later member wins in both readers, but the streaming reader still
  // checks the earlier member's value as it passes, so only it may refuse such a text.
  bool repeated_keys = false;
  try {
    (void)json::parse(text);
  } catch (const Error&) {
    repeated_keys = true;
  }
  if (streamed) {
    check(from_tree.has_value());
    check(*from_tree == *streamed);
  } else if (!repeated_keys) {
    check(!from_tree.has_value());
  }

  try {
    value::QuorvaValue lossless = value::from_clean_lossless(*tree);
    check_round_trips(lossless);
  } catch (const Error&) {
  }
  return 0;
}
