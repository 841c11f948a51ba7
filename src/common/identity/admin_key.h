#pragma once
// Admin key texts. An admin key is written "{name}|{encoded}": a name part (optionally led by a
// type word and ":", as in "prod:happy-otter-123") and an opaque encoded part. These functions
// only split and strip the text; they never fail: malformed keys come back unchanged or unsplit.
//
// An admin key is a secret. `AdminKey` has no text form of its own and must never be written to a
// log line, an error message or a metric label.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorva::common::identity {

// The part before the first "|" and the part after it; none when there is no "|".
std::optional<std::pair<std::string_view, std::string_view>> split_admin_key(std::string_view key);

// "{name}|{encoded}".
std::string format_admin_key(std::string_view name, std::string_view encoded);

// Removes a leading type word from the name part: "dev:x|e" -> "x|e". A key whose type word is
// "preview" (any case) keeps only its encoded part. Keys without "|", or whose name part has no
// ":", come back unchanged.
std::string remove_type_prefix_from_admin_key(std::string_view key);

// The part after the first ":", or the whole text when it has none: "dev:x:y" -> "x:y".
std::string_view remove_type_prefix_from_deployment_name(std::string_view name);

// An admin key as presented by a caller. Deliberately neither printable nor comparable: keys are
// checked by the key service, never compared as texts.
class AdminKey {
 public:
  AdminKey() = default;
  explicit AdminKey(std::string key) : key_(std::move(key)) {}

  // For the key service only.
  const std::string& as_str() const { return key_; }
  AdminKey remove_type_prefix() const { return AdminKey(remove_type_prefix_from_admin_key(key_)); }

 private:
  std::string key_;
};

}  // namespace quorva::common::identity
