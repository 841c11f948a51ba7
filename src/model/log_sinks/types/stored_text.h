#pragma once
// Reading the texts of stored sink settings, in the value model's wording.
#include <optional>
#include <string>
#include <string_view>

#include "model/log_sinks/types/stored.h"
#include "value/value.h"

namespace quorva::model::log_sinks {

// The text of a required setting: "missing field `{}`" when absent or null, "invalid type: {},
// expected a string" for a value of another kind.
std::string required_text(const StoredSetting& setting, std::string_view key);
// The same for a value inside a setting (an attribute's member).
std::string required_text(const value::QuorvaValue* v, std::string_view key);
// None when absent or null.
std::optional<std::string> optional_text(const StoredSetting& setting, std::string_view key);

}  // namespace quorva::model::log_sinks
