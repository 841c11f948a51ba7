#pragma once
// Module paths: the path of a JavaScript file in the deployed functions folder ("messages.js",
// "dir/sub/file", "_deps/lib.js"), as written (`ModulePath`) and in canonical form ending in ".js"
// (`CanonicalizedModulePath`).
//
// Separators are "/". The components of a path are the pieces between separators with empty
// pieces and interior "." pieces dropped; a leading "/" is a root component, a leading "." piece a
// current-directory component and ".." a parent component. A valid module path has a file name,
// no extension or the extension "js", and only ordinary components that pass the path-component
// rule (checked on the canonical text, so the file name is checked with its ".js").
//
// Parse failures are plain errors (no error metadata) thrown as `quorva::errors::Error`.
#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sync_types/function_name.h"

namespace quorva::sync_types {

// The path-component rule: at most 64 bytes; only ASCII letters, digits, "_" and "."; at least
// one letter or digit. Throws with the rule's message.
void check_valid_path_component(std::string_view text);

class PathComponent {
 public:
  static PathComponent from_str(std::string_view text);
  // Every function name satisfies the path-component rule.
  explicit PathComponent(const FunctionName& name) : text_(name.as_str()) {}
  const std::string& as_str() const { return text_; }
  // PathComponent("...").
  std::string debug_string() const;
  friend auto operator<=>(const PathComponent&, const PathComponent&) = default;
  friend bool operator==(const PathComponent&, const PathComponent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PathComponent& c) {
    return os << c.text_;
  }

 private:
  explicit PathComponent(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class CanonicalizedModulePath;

class ModulePath {
 public:
  // Throws "Module path {} doesn't have a filename.", "Module path ({}) has an extension that
  // isn't 'js'.", "Invalid path component in {}" or a path-component error.
  static ModulePath from_str(std::string_view text);

  // The text exactly as given (also its display and debug form).
  const std::string& as_str() const { return text_; }
  friend std::ostream& operator<<(std::ostream& os, const ModulePath& p) { return os << p.text_; }
  bool is_system() const { return is_system_; }
  bool is_deps() const { return is_deps_; }
  bool is_http() const { return is_http_; }
  bool is_cron() const { return is_cron_; }

  // ".js" put right after the file name when the path has no extension; otherwise unchanged.
  CanonicalizedModulePath canonicalize() const;
  // The same text, which must already end in the extension "js"; throws "Path {} doesn't have an
  // extension." or "Path {} doesn't have a '.js' extension." (the path as a quoted string).
  CanonicalizedModulePath assume_canonicalized() const;
  // The components of the stored text; throws "Invalid component {} in module path {}" with the
  // path-component error as its cause.
  std::vector<PathComponent> components() const;

 private:
  ModulePath() = default;
  std::string text_;
  bool is_system_ = false;
  bool is_deps_ = false;
  bool is_http_ = false;
  bool is_cron_ = false;
  friend class CanonicalizedModulePath;
};

class CanonicalizedModulePath {
 public:
  // `ModulePath::from_str`, then `canonicalize`.
  static CanonicalizedModulePath from_str(std::string_view text);

  const std::string& as_str() const { return path_.text_; }
  friend std::ostream& operator<<(std::ostream& os, const CanonicalizedModulePath& p) {
    return os << p.as_str();
  }
  bool is_system() const { return path_.is_system_; }
  bool is_deps() const { return path_.is_deps_; }
  bool is_http() const { return path_.is_http_; }
  bool is_cron() const { return path_.is_cron_; }
  // The text cut right after the file name without its ".js" ("a/b.js" becomes "a/b").
  ModulePath strip() const;
  std::vector<PathComponent> components() const { return path_.components(); }

  // Equal when the component lists and the flags are equal (the text itself is not compared, so
  // "a//b.js" equals "a/b.js"); ordered by components, then the flags.
  friend bool operator==(const CanonicalizedModulePath& a, const CanonicalizedModulePath& b);
  friend std::strong_ordering operator<=>(const CanonicalizedModulePath& a,
                                          const CanonicalizedModulePath& b);
  size_t hash() const;

 private:
  explicit CanonicalizedModulePath(ModulePath path);
  ModulePath path_;
  // The ordinary components of the text, kept for comparisons.
  std::vector<std::string> key_;
  friend class ModulePath;
};

}  // namespace quorva::sync_types

template <>
struct std::hash<quorva::sync_types::CanonicalizedModulePath> {
  size_t operator()(const quorva::sync_types::CanonicalizedModulePath& p) const noexcept {
    return p.hash();
  }
};
