#pragma once
// Function paths: a module path and the name of the function it exports, written "{module}:{name}"
// ("messages.js:list", "dir/file:send"). `UdfPath` is the path as written, the function optional;
// `CanonicalizedUdfPath` has a canonical module (ending in ".js") and always a function name
// ("default" when none was given).
//
// Parse failures are plain errors (no error metadata) thrown as `quorva::errors::Error`.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "sync_types/function_name.h"
#include "sync_types/module_path.h"

namespace quorva::sync_types {

class CanonicalizedUdfPath;

class UdfPath {
 public:
  UdfPath(ModulePath module, std::optional<FunctionName> function)
      : module_(std::move(module)), function_(std::move(function)) {}

  // Splits at the last ":": the module part by `ModulePath::from_str` (checked first), the rest
  // by `FunctionName::from_str`. Text without ":" is a module with no function.
  static UdfPath from_str(std::string_view text);

  const ModulePath& module() const { return module_; }
  const std::optional<FunctionName>& function_name() const { return function_; }

  // The module canonicalized, an absent function filled with "default".
  CanonicalizedUdfPath canonicalize() const;

  // "{module}:{function}", or the module alone when there is no function.
  std::string to_string() const;
  friend std::ostream& operator<<(std::ostream& os, const UdfPath& p) {
    return os << p.to_string();
  }

 private:
  ModulePath module_;
  std::optional<FunctionName> function_;
};

class CanonicalizedUdfPath {
 public:
  CanonicalizedUdfPath(CanonicalizedModulePath module, FunctionName function)
      : module_(std::move(module)), function_(std::move(function)) {}

  // `UdfPath::from_str`, then `canonicalize`.
  static CanonicalizedUdfPath from_str(std::string_view text);

  const CanonicalizedModulePath& module() const { return module_; }
  const FunctionName& function_name() const { return function_; }

  // The module stripped of ".js"; a "default" function dropped.
  UdfPath strip() const;

  // "{module}:{function}" (also the debug form).
  std::string to_string() const;
  friend std::ostream& operator<<(std::ostream& os, const CanonicalizedUdfPath& p) {
    return os << p.to_string();
  }

  // The module text's and the function name's byte lengths.
  uint64_t heap_size() const { return module_.as_str().size() + function_.as_str().size(); }

  // By module (components, then flags), then by function name.
  friend bool operator==(const CanonicalizedUdfPath&, const CanonicalizedUdfPath&) = default;
  friend std::strong_ordering operator<=>(const CanonicalizedUdfPath& a,
                                          const CanonicalizedUdfPath& b) {
    if (auto c = a.module_ <=> b.module_; c != 0) return c;
    return a.function_ <=> b.function_;
  }
  size_t hash() const;

 private:
  CanonicalizedModulePath module_;
  FunctionName function_;
};

}  // namespace quorva::sync_types

template <>
struct std::hash<quorva::sync_types::CanonicalizedUdfPath> {
  size_t operator()(const quorva::sync_types::CanonicalizedUdfPath& p) const noexcept {
    return p.hash();
  }
};
