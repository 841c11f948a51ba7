#include "common/types/object_key.h"

#include "base/error/error.h"

namespace quorva::common::types {

bool ObjectKey::is_valid(std::string_view text) noexcept {
  // The character class ^[a-zA-Z0-9-_./]+$ as a scan: no pattern engine needed for it.
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

ObjectKey ObjectKey::try_from(std::string text) {
  if (!is_valid(text)) throw errors::Error("Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`");
  return ObjectKey(std::move(text));
}

}  // namespace quorva::common::types
