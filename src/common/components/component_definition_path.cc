#include "common/components/component_definition_path.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "base/text/utf8.h"
#include "common/components/text_forms.h"

namespace quorva::common::components {
namespace {

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    DecodedChar c = decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

void check_name_component(std::string_view whole, std::string_view component) {
  if (!valid_utf8(component)) {
    throw errors::Error(fmt::format("Path {} has an invalid Unicode character", whole));
  }
  if (component.size() > kMaxDefinitionPathComponentLen) {
    throw errors::Error(fmt::format("Path component is too long ({} > maximum {}): {}...",
                                    component.size(), kMaxDefinitionPathComponentLen,
                                    text::utf8_prefix(component, 32)));
  }
  if (component.empty()) throw errors::Error("Path component is empty");
  for (char ch : component) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') {
      throw errors::Error(fmt::format(
          "Path component {} can only include non-control ASCII characters.", component));
    }
  }
}

}  // namespace

ComponentDefinitionPath ComponentDefinitionPath::from_str(std::string_view text) {
  if (!text.empty() && text.front() == '/') {
    throw errors::Error(fmt::format("Component paths must be relative ({} is absolute).", text));
  }
  std::string_view rest = text;
  bool first = true;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (component == "." && first) {
      throw errors::Error(fmt::format("Invalid path component CurDir in {}.", text));
    }
    // Empty pieces, "." after the first piece and ".." are not name components.
    if (!component.empty() && component != "." && component != "..") {
      check_name_component(text, component);
    }
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!valid_utf8(text)) {
    throw errors::Error(fmt::format("Path {} has an invalid Unicode character", text));
  }
  return ComponentDefinitionPath(std::string(text));
}

std::string ComponentDefinitionPath::debug_string() const {
  return "ComponentDefinitionPath { path: " + quote_text(path_) + " }";
}

}  // namespace quorva::common::components
