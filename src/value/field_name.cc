#include "value/field_name.h"

#include "base/error/error.h"
#include "value/identifier.h"

namespace quorva::value {

FieldName FieldName::from_str(std::string_view text) {
  check_valid_field_name(text);
  return FieldName(CompactString(text));
}

FieldName FieldName::try_from(std::string&& text) {
  check_valid_field_name(text);
  return FieldName(CompactString(std::move(text)));
}

std::string FieldName::debug_string() const { return quote_text(as_str()); }

IdentifierFieldName IdentifierFieldName::from_str(std::string_view text) {
  FieldName name = FieldName::from_str(text);
  check_valid_identifier(text);
  return IdentifierFieldName(std::move(name));
}

IdentifierFieldName IdentifierFieldName::try_from(FieldName name) {
  check_valid_identifier(name.as_str());
  return IdentifierFieldName(std::move(name));
}

std::string IdentifierFieldName::debug_string() const {
  return "IdentifierFieldName(" + quote_text(as_str()) + ")";
}

FieldPath FieldPath::make(std::vector<IdentifierFieldName> fields) {
  if (fields.empty()) throw errors::Error("Condition failed: `!fields.is_empty()`");
  uint64_t heap = 0;
  for (const auto& f : fields) heap += f.heap_size();
  return FieldPath(std::move(fields), heap);
}

FieldPath FieldPath::from_str(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) throw errors::Error("Empty path " + std::string(text));
  std::vector<IdentifierFieldName> names;
  while (true) {
    size_t dot = rest.find('.');
    names.push_back(IdentifierFieldName::from_str(rest.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return make(std::move(names));
}

uint64_t FieldPath::heap_size() const {
  return fields_.capacity() * sizeof(IdentifierFieldName) + heap_bytes_;
}

std::string FieldPath::to_string() const {
  std::string out;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += '.';
    out += fields_[i].as_str();
  }
  return out;
}

std::strong_ordering operator<=>(const FieldPath& a, const FieldPath& b) noexcept {
  size_t n = std::min(a.fields_.size(), b.fields_.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = a.fields_[i] <=> b.fields_[i]; c != 0) return c;
  }
  return a.fields_.size() <=> b.fields_.size();
}

std::string display_field_paths(const std::vector<FieldPath>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += paths[i].to_string();
  }
  out += "]";
  return out;
}

}  // namespace quorva::value
