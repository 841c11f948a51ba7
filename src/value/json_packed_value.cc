#include "value/json_packed_value.h"

#include "base/error/error.h"

namespace quorva::value::packed_detail {

json::Value parse_packed(const std::string& text) {
  try {
    return json::parse(text);
  } catch (errors::Error& e) {
    e.context("Failed to deserialize packed JSON value");
    throw;
  }
}

std::shared_ptr<const std::string> pending_text_to_plain(const std::shared_ptr<const std::string>& text,
                                                         std::optional<uint64_t> commit_ts_nanos) {
  // No placeholder can hide in a text without its name: share it as it is.
  if (text->find(kCommitTsTag) == std::string::npos) return text;
  PendingValue pending = PackedValueFormat<PendingValue>::unpack(parse_packed(*text));
  if (commit_ts_nanos) {
    QuorvaValue plain = pending.resolve(*commit_ts_nanos);
    return std::make_shared<const std::string>(PackedValueFormat<QuorvaValue>::pack(plain));
  }
  if (!pending.is_resolved()) throw errors::Error("Value contains an unresolved commit timestamp");
  return text;
}

}  // namespace quorva::value::packed_detail
