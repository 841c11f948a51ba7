#pragma once
// The directory of a component definition in the pushed sources, relative to the functions
// folder ("../node_modules/pkg/component", "lib/chat"). The text is kept exactly as received; the
// parser only checks it, walking it component by component ("/" separates components; empty
// components, a trailing "/" and "." components after the first are passed over). The empty path
// is valid.
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace quorva::common::components {

inline constexpr size_t kMaxDefinitionPathComponentLen = 2048;

class ComponentDefinitionPath {
 public:
  ComponentDefinitionPath() = default;  // the empty path
  // Throws plain errors: "Component paths must be relative ({} is absolute).", "Invalid path
  // component CurDir in {}.", "Path {} has an invalid Unicode character", "Path component is too
  // long ({} > maximum 2048): {}...", "Path component is empty", "Path component {} can only
  // include non-control ASCII characters.". A ".." component is accepted.
  static ComponentDefinitionPath from_str(std::string_view text);

  const std::string& path() const noexcept { return path_; }
  // Display and owned text: the stored text.
  const std::string& to_string() const noexcept { return path_; }
  // ComponentDefinitionPath { path: "..." }.
  std::string debug_string() const;

  friend auto operator<=>(const ComponentDefinitionPath&, const ComponentDefinitionPath&) = default;
  friend bool operator==(const ComponentDefinitionPath&, const ComponentDefinitionPath&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ComponentDefinitionPath& p) {
    return os << p.path_;
  }

 private:
  explicit ComponentDefinitionPath(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace quorva::common::components

template <>
struct std::hash<quorva::common::components::ComponentDefinitionPath> {
  size_t operator()(const quorva::common::components::ComponentDefinitionPath& p) const noexcept {
    return std::hash<std::string>()(p.path());
  }
};
