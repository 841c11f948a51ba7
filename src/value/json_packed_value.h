#pragma once
// A value held as its JSON text: function results, query results kept in the cache, values
// embedded in the sync protocol's server messages.
//
// The text is immutable and shared by an atomic reference count, so copies are cheap and bodies
// pass between threads freely. The format (`QuorvaValue`: the value JSON form; `PendingValue`:
// the uncommitted JSON form, with {"$commitTs":null} placeholders) is a type parameter; the text is
// always the format's pack of a value, so it is always valid JSON. A body packed from a resolved
// pending value holds exactly the value JSON form, so it is also a valid body of format
// `QuorvaValue`.
//
// A pending body becomes a plain one without parsing when its text does not contain "$commitTs"
// anywhere: the result then shares the same text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/json.h"
#include "value/pending_value.h"
#include "value/value.h"
#include "value/value_json.h"

namespace quorva::value {

namespace packed_detail {
// Parses a text that pack produced; a failure is reported as the internal failure "Failed to
// deserialize packed JSON value" (the parse error its cause).
json::Value parse_packed(const std::string& text);
// The text of a pending body as a plain body's text: shared when it holds no placeholder.
// `commit_ts_nanos` present: placeholders become that timestamp (a new text); absent: a
// placeholder fails with "Value contains an unresolved commit timestamp".
std::shared_ptr<const std::string> pending_text_to_plain(const std::shared_ptr<const std::string>& text,
                                                         std::optional<uint64_t> commit_ts_nanos);
}  // namespace packed_detail

template <typename T = QuorvaValue>
class JsonPackedValue {
  static_assert(std::is_same_v<T, QuorvaValue> || std::is_same_v<T, PendingValue>);

 public:
  static JsonPackedValue pack(const T& v) {
    return JsonPackedValue(std::make_shared<const std::string>(PackedValueFormat<T>::pack(v)));
  }
  // A body kept verbatim from a stored text that an earlier `pack` produced; the text is not
  // parsed here (a text that is not the format's pack fails later, in `unpack`).
  static JsonPackedValue from_stored_text(std::string text) {
    return JsonPackedValue(std::make_shared<const std::string>(std::move(text)));
  }
  // Parses the text and reads it in the format (errors with the format's context).
  T unpack() const { return PackedValueFormat<T>::unpack(packed_detail::parse_packed(*text_)); }

  std::string_view as_str() const { return *text_; }
  // The shared text itself (for callers that embed it without copying).
  const std::shared_ptr<const std::string>& shared_text() const { return text_; }

  // The text as a JSON tree (how server messages embed query results).
  json::Value into_json() const
    requires std::is_same_v<T, QuorvaValue>
  {
    return packed_detail::parse_packed(*text_);
  }

  // A plain body with every placeholder replaced by the commit timestamp (Int64 nanoseconds).
  JsonPackedValue<QuorvaValue> resolve_commit_ts(uint64_t commit_ts_nanos) const
    requires std::is_same_v<T, PendingValue>
  {
    return JsonPackedValue<QuorvaValue>(packed_detail::pending_text_to_plain(text_, commit_ts_nanos));
  }
  template <CommitTimestamp TS>
  JsonPackedValue<QuorvaValue> resolve_commit_ts(const TS& ts) const
    requires std::is_same_v<T, PendingValue>
  {
    return resolve_commit_ts(static_cast<uint64_t>(ts.nanos()));
  }
  // The same text as a plain body; "Value contains an unresolved commit timestamp" when a
  // placeholder remains.
  JsonPackedValue<QuorvaValue> try_into_value_body() const
    requires std::is_same_v<T, PendingValue>
  {
    return JsonPackedValue<QuorvaValue>(packed_detail::pending_text_to_plain(text_, std::nullopt));
  }

  friend bool operator==(const JsonPackedValue& a, const JsonPackedValue& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

  // JsonPackedValue(<text>)
  std::string debug_string() const { return "JsonPackedValue(" + *text_ + ")"; }

 private:
  template <typename>
  friend class JsonPackedValue;
  explicit JsonPackedValue(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};

}  // namespace quorva::value
