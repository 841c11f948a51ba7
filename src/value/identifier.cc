#include "value/identifier.h"

#include <optional>

#include "base/error/error.h"
#include "base/slug/slug.h"

namespace quorva::value {

namespace {

template <typename T>
std::optional<T> try_parse(std::string_view text) {
  try {
    return T::from_str(text);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

template <typename T>
bool is_system(const T& name) {
  return !name.as_str().empty() && name.as_str().front() == '_';
}

}  // namespace

std::string prefix_field(std::string_view text) { return "source_" + std::string(text); }

template <typename T>
ValidIdentifier<T> ValidIdentifier<T>::from_str(std::string_view text) {
  if (std::optional<T> name = try_parse<T>(text); name && !is_system(*name)) {
    return ValidIdentifier(std::move(*name));
  }
  if (std::optional<T> repaired = try_parse<T>(prefix_field(base::slug::slugify(text, '_')))) {
    return ValidIdentifier(std::move(*repaired));
  }
  throw errors::Error("Failed to create a valid identifier.");
}

template class ValidIdentifier<TableName>;
template class ValidIdentifier<FieldName>;

}  // namespace quorva::value
