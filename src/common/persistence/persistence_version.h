#pragma once
// The layout generation of a store.
#include <string_view>

namespace quorva::common::persistence {

enum class PersistenceVersion { V5, V6 };

inline constexpr PersistenceVersion kDefaultPersistenceVersion = PersistenceVersion::V5;

// "V5" / "V6".
inline constexpr std::string_view debug_name(PersistenceVersion v) {
  return v == PersistenceVersion::V5 ? "V5" : "V6";
}

}  // namespace quorva::common::persistence
