#include "model/log_sinks/types/stored_text.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "value/serde.h"

namespace quorva::model::log_sinks {

std::string required_text(const value::QuorvaValue* setting, std::string_view key) {
  if (setting == nullptr || setting->is_null()) {
    throw errors::Error(fmt::format("missing field `{}`", key));
  }
  if (const value::QuorvaString* s = setting->as_string()) return s->to_string();
  std::string found;
  if (auto i = setting->as_int64()) {
    found = value::serde::unexpected_signed(*i);
  } else if (auto f = setting->as_float64()) {
    found = value::serde::unexpected_float(*f);
  } else if (auto b = setting->as_boolean()) {
    found = value::serde::unexpected_bool(*b);
  } else if (setting->as_bytes()) {
    found = "byte array";
  } else if (setting->as_array()) {
    found = "sequence";
  } else {
    found = "map";
  }
  value::serde::invalid_type(found, "a string");
}

std::string required_text(const StoredSetting& setting, std::string_view key) {
  return required_text(setting ? &*setting : nullptr, key);
}

std::optional<std::string> optional_text(const StoredSetting& setting, std::string_view key) {
  if (!setting || setting->is_null()) return std::nullopt;
  return required_text(setting, key);
}

}  // namespace quorva::model::log_sinks
