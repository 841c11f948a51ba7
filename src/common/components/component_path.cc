#include "common/components/component_path.h"

#include "base/error/error.h"
#include "common/components/name_rules.h"
#include "common/components/text_forms.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::components {

ComponentName ComponentName::from_str(std::string_view text) {
  check_valid_identifier(text);
  return ComponentName(std::string(text));
}

// The identifier rule names it, so its debug form wraps the identifier's.
std::string ComponentName::debug_string() const {
  return "ComponentName(Identifier(" + quote_text(text_) + "))";
}

ComponentPath::ComponentPath(std::vector<ComponentName> names) : names_(std::move(names)) {
  for (const auto& n : names_) heap_bytes_ += n.heap_size();
}

ComponentPath ComponentPath::from_str(std::string_view text) {
  if (text.empty()) return root();
  std::vector<ComponentName> names;
  while (true) {
    size_t slash = text.find('/');
    names.push_back(ComponentName::from_str(text.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return ComponentPath(std::move(names));
}

ComponentPath ComponentPath::deserialize(const std::optional<std::string>& text) {
  if (!text || text->empty()) return root();
  try {
    return from_str(*text);
  } catch (errors::Error& e) {
    std::string message = e.display();
    throw std::move(e).context(
        errors::ErrorMetadata::bad_request("InvalidComponentPath", std::move(message)));
  }
}

std::optional<std::string> ComponentPath::serialize() const {
  if (is_root()) return std::nullopt;
  return to_string();
}

ComponentPath ComponentPath::push(ComponentName name) const {
  std::vector<ComponentName> names = names_;
  names.push_back(std::move(name));
  return ComponentPath(std::move(names));
}

std::optional<std::pair<ComponentPath, ComponentName>> ComponentPath::parent() const {
  if (is_root()) return std::nullopt;
  std::vector<ComponentName> names = names_;
  ComponentName last = std::move(names.back());
  names.pop_back();
  return std::make_pair(ComponentPath(std::move(names)), std::move(last));
}

std::string ComponentPath::to_string() const {
  std::string out;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) out += '/';
    out += names_[i].as_str();
  }
  return out;
}

std::string ComponentPath::debug_string() const {
  std::string out = "[";
  for (size_t i = 0; i < names_.size(); ++i) {
    if (i > 0) out += ", ";
    out += names_[i].debug_string();
  }
  out += "]";
  return out;
}

std::string ComponentPath::in_component_str() const {
  if (is_root()) return "";
  return " in '" + to_string() + "'";
}

}  // namespace quorva::common::components
