#pragma once
// Function paths across the component tree.
//
// - `ComponentFunctionPath`: a function path as written, in a component given by path.
// - `CanonicalizedComponentFunctionPath`: the same with a canonical function path (module ending
//   in ".js", function "default" when none was named). Equal when the component names, the module
//   path and the function name are; ordered by component path, then function path.
// - `ResolvedComponentFunctionPath`: a canonical path whose component has been looked up: the
//   component's id and its path are both kept.
// - `ExportPath`: a path into the root application's exports, written like a function path.
// - `PublicFunctionPath`: how a caller names a function: `RootExport`, `Component` or
//   `ResolvedComponent`.
// - `SerializedComponentFunctionPath`: the stored form of a canonical component function path,
//   {"component": <component path text, "" for the root>, "udfPath": <canonical path text>}.
// - `ComponentTableKey`: a (component path, table name) pair, ordered by path and then name, with
//   a comparator that looks keys up with a borrowed pair.
//
// Parse and conversion failures are plain errors (no error metadata).
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "sync_types/udf_path.h"
#include "value/record.h"
#include "value/table_name.h"

namespace quorva::common::components {

struct SerializedComponentFunctionPath;

struct CanonicalizedComponentFunctionPath {
  ComponentPath component;
  sync_types::CanonicalizedUdfPath udf_path;

  // From the stored form: an empty "component" is the root, any other text is split at every "/"
  // and each piece parsed as a component name; "udfPath" is parsed (and canonicalized) as a
  // function path. The first failure is thrown as it is.
  static CanonicalizedComponentFunctionPath try_from(const SerializedComponentFunctionPath& s);
  SerializedComponentFunctionPath to_serialized() const;

  // The function path's text and nothing of the component. For a path outside the root it logs
  // the warning "ComponentFunctionPath::debug_str called on non-root path" first (callers that
  // show such a path should name its component too).
  std::string debug_str() const;
  // CanonicalizedComponentFunctionPath { component: [...], udf_path: m.js:f }.
  std::string debug_string() const;
  // The name list's allocation, the names' heap bytes and the function path's.
  uint64_t heap_size() const;

  friend bool operator==(const CanonicalizedComponentFunctionPath&,
                         const CanonicalizedComponentFunctionPath&) = default;
  friend std::strong_ordering operator<=>(const CanonicalizedComponentFunctionPath& a,
                                          const CanonicalizedComponentFunctionPath& b) {
    if (auto c = a.component <=> b.component; c != 0) return c;
    return a.udf_path <=> b.udf_path;
  }
  friend std::ostream& operator<<(std::ostream& os, const CanonicalizedComponentFunctionPath& p) {
    return os << p.debug_string();
  }
};

struct ComponentFunctionPath {
  ComponentPath component;
  sync_types::UdfPath udf_path;

  CanonicalizedComponentFunctionPath canonicalize() const {
    return CanonicalizedComponentFunctionPath{component, udf_path.canonicalize()};
  }
};

struct ResolvedComponentFunctionPath {
  ComponentId component;
  sync_types::CanonicalizedUdfPath udf_path;
  ComponentPath component_path;

  CanonicalizedComponentFunctionPath for_logging() const {
    return CanonicalizedComponentFunctionPath{component_path, udf_path};
  }
  // ResolvedComponentFunctionPath { component: Root, udf_path: m.js:f, component_path: [] }.
  std::string debug_string() const;

  friend bool operator==(const ResolvedComponentFunctionPath&,
                         const ResolvedComponentFunctionPath&) = default;
};

struct ExportPath {
  sync_types::CanonicalizedUdfPath path;

  // As a canonical function path; throws that parser's error.
  static ExportPath from_str(std::string_view text);
  // The module path without ".js", component by component, then the function name:
  // messages.js:send gives messages, send. Throws "Invalid component {} in module path {}" over
  // the path-component error.
  std::vector<sync_types::PathComponent> components() const;
  // ExportPath { path: m.js:f }.
  std::string debug_string() const;

  friend bool operator==(const ExportPath&, const ExportPath&) = default;
};

class PublicFunctionPath {
 public:
  enum class Kind : uint8_t { RootExport, Component, ResolvedComponent };

  PublicFunctionPath(ExportPath p) : v_(std::move(p)) {}    // NOLINT(google-explicit-constructor)
  PublicFunctionPath(CanonicalizedComponentFunctionPath p)  // NOLINT(google-explicit-constructor)
      : v_(std::move(p)) {}
  PublicFunctionPath(ResolvedComponentFunctionPath p)  // NOLINT(google-explicit-constructor)
      : v_(std::move(p)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const ExportPath* root_export() const { return std::get_if<ExportPath>(&v_); }
  const CanonicalizedComponentFunctionPath* component() const {
    return std::get_if<CanonicalizedComponentFunctionPath>(&v_);
  }
  const ResolvedComponentFunctionPath* resolved_component() const {
    return std::get_if<ResolvedComponentFunctionPath>(&v_);
  }
  // The function path, whichever the kind.
  const sync_types::CanonicalizedUdfPath& udf_path() const;
  // The function as logs and records name it: a root export is a function of the root component.
  CanonicalizedComponentFunctionPath for_logging() const;

  // RootExport(ExportPath { path: ... }), Component(...), ResolvedComponent(...).
  std::string debug_string() const;
  // RootExport: the export's function path; Component: as the canonical component path counts;
  // ResolvedComponent: the function path only.
  uint64_t heap_size() const;

  friend bool operator==(const PublicFunctionPath&, const PublicFunctionPath&) = default;

 private:
  std::variant<ExportPath, CanonicalizedComponentFunctionPath, ResolvedComponentFunctionPath> v_;
};

struct SerializedComponentFunctionPath {
  std::string component;
  std::string udf_path;  // "udfPath"

  // The stored object as JSON: {"component":..,"udfPath":..} in that order.
  void write_json(json::Writer& w) const;
  json::Value to_json() const;
  // Reads the JSON tree with the rules of the stored form (see `Serde` below).
  static SerializedComponentFunctionPath from_json(const json::Value& j);

  friend bool operator==(const SerializedComponentFunctionPath&,
                         const SerializedComponentFunctionPath&) = default;
};

// (component path, table name): keys of ordered maps with one entry per table of each component.
using ComponentTableKey = std::pair<ComponentPath, value::TableName>;
using ComponentTableRef = std::pair<const ComponentPath&, const value::TableName&>;

// Orders owned and borrowed keys alike (component path first, then table name), so a map keyed
// by `ComponentTableKey` is searched with a `ComponentTableRef` without building a key.
struct ComponentTableKeyLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if (auto c = a.first <=> b.first; c != 0) return c < 0;
    return (a.second <=> b.second) < 0;
  }
};

}  // namespace quorva::common::components

namespace quorva::value {

// The stored form through the generic serializer. Reading accepts an object (keys in any order,
// others skipped, "duplicate field `{}`" for a repeated key, "missing field `component`" before
// "missing field `udfPath`") or an array of the two strings; an array of another length fails
// with "invalid length {}, expected struct SerializedComponentFunctionPath with 2 elements" (0 or
// 1 element) or "invalid length {}, expected 2 elements in sequence"; any other kind with
// "invalid type: {}, expected struct SerializedComponentFunctionPath".
template <>
struct Serde<common::components::SerializedComponentFunctionPath> {
  static void serialize(const common::components::SerializedComponentFunctionPath& v,
                        serde::Serializer& s);
  static common::components::SerializedComponentFunctionPath deserialize(serde::Deserializer& d);
};

}  // namespace quorva::value

template <>
struct std::hash<quorva::common::components::CanonicalizedComponentFunctionPath> {
  size_t operator()(
      const quorva::common::components::CanonicalizedComponentFunctionPath& p) const noexcept {
    return std::hash<quorva::common::components::ComponentPath>()(p.component) * 31 ^
           std::hash<quorva::sync_types::CanonicalizedUdfPath>()(p.udf_path);
  }
};
