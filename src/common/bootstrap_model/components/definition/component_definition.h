#pragma once
// The typed component definition records and their conversions to and from the stored forms of
// serialized_records.h.
//
// Conversions stop at the first failure and throw it; nothing is half-built. Named entries are
// ordered maps: a stored pair list is read pair by pair (name by its rule first, then the entry)
// and a later pair with an equal name replaces an earlier one; written back, the pairs come in
// ascending name order.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bootstrap_model/components/definition/serialized_records.h"
#include "common/component_refs/reference.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_path.h"
#include "common/env_vars/environment_variables.h"
#include "common/schemas/validator.h"
#include "sync_types/identifier.h"
#include "sync_types/module_path.h"
#include "value/value.h"

namespace quorva::common::components {

using sync_types::Identifier;
using sync_types::PathComponent;

// The checked text of an HTTP mount path: starts and ends with "/", holds no "*", is an origin
// form request target without a query. Kept unchanged; ordered by its bytes.
class HttpMountPath {
 public:
  // Throws, in this order: "Condition failed: `s.starts_with('/')`", "Condition failed:
  // `s.ends_with('/')`", "Condition failed: `!s.contains('*')`", the URI parser's error, and
  // "Condition failed: `path.query().is_none()`".
  static HttpMountPath from_str(std::string_view text);
  const std::string& as_str() const { return text_; }
  // HttpMountPath("/api/").
  std::string debug_string() const;
  friend auto operator<=>(const HttpMountPath&, const HttpMountPath&) = default;
  friend bool operator==(const HttpMountPath&, const HttpMountPath&) = default;

 private:
  explicit HttpMountPath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct ComponentArgumentValidator {
  schemas::Validator validator;
  // A "value" text that is not JSON of a validator fails with ErrorMetadata BadRequest
  // "InvalidJson" "Invalid JSON" over the JSON reader's error; the conversion's error passes.
  static ComponentArgumentValidator try_from(const SerializedComponentArgumentValidator& s);
  SerializedComponentArgumentValidator to_serialized() const;
  friend bool operator==(const ComponentArgumentValidator&,
                         const ComponentArgumentValidator&) = default;
};

struct ComponentArgument {
  value::QuorvaValue value;
  // The JSON reader's and the value conversion's errors pass unchanged (no metadata).
  static ComponentArgument try_from(const SerializedComponentArgument& s);
  SerializedComponentArgument to_serialized() const;
  friend bool operator==(const ComponentArgument&, const ComponentArgument&) = default;
};

struct EnvVarValidator {
  schemas::Validator validator;
  bool optional = false;
  // As ComponentArgumentValidator; a none `optional` counts as false.
  static EnvVarValidator try_from(const SerializedEnvVarValidator& s);
  // `optional` is written only when true.
  SerializedEnvVarValidator to_serialized() const;
  friend bool operator==(const EnvVarValidator&, const EnvVarValidator&) = default;
};

// Checks a provided environment value (always a string) against the declared validator, with no
// table known. Throws the value size error, or an error whose message is exactly the validation
// error's text.
void check_provided_value(const EnvVarValidator& validator, std::string_view provided);

struct EnvBinding {
  struct Value {
    std::string value;
    friend auto operator<=>(const Value&, const Value&) = default;
  };
  struct EnvVar {
    env_vars::EnvVarName name;
    friend auto operator<=>(const EnvVar&, const EnvVar&) = default;
  };
  std::variant<Value, EnvVar> v;

  // An "envVar" name is checked by the environment variable name rule.
  static EnvBinding try_from(const SerializedEnvBinding& s);
  SerializedEnvBinding to_serialized() const;
  // Value("text") or EnvVar(EnvVarName("NAME")).
  std::string debug_string() const;
  friend bool operator==(const EnvBinding&, const EnvBinding&) = default;
};

class ComponentExport {
 public:
  using Branch = std::map<PathComponent, ComponentExport>;
  using Leaf = Reference;

  ComponentExport(Branch b) : v_(std::move(b)) {}  // NOLINT(google-explicit-constructor)
  ComponentExport(Leaf l) : v_(std::move(l)) {}    // NOLINT(google-explicit-constructor)

  const Branch* branch() const { return std::get_if<Branch>(&v_); }
  const Leaf* leaf() const { return std::get_if<Leaf>(&v_); }
  Branch* branch() { return std::get_if<Branch>(&v_); }

  // Names by the path component rule, leaves by the reference text form; a name given twice
  // keeps its last pair.
  static ComponentExport try_from(const SerializedComponentExport& s);
  SerializedComponentExport to_serialized() const;
  static SerializedComponentExport branch_to_serialized(const Branch& branch);
  friend bool operator==(const ComponentExport&, const ComponentExport&) = default;

 private:
  std::variant<Branch, Leaf> v_;
};

using ArgumentValidatorMap = std::map<Identifier, ComponentArgumentValidator>;
using ArgumentMap = std::map<Identifier, ComponentArgument>;
using EnvBindingMap = std::map<Identifier, EnvBinding>;
using EnvVarValidatorMap = std::map<Identifier, EnvVarValidator>;

struct ComponentInstantiation {
  ComponentName name;
  ComponentDefinitionPath path;
  std::optional<ArgumentMap> args;  // absent differs from empty
  EnvBindingMap env;

  // In order: the name, the path, the arguments, the bindings.
  static ComponentInstantiation try_from(const SerializedComponentInstantiation& s);
  SerializedComponentInstantiation to_serialized() const;
  friend bool operator==(const ComponentInstantiation&, const ComponentInstantiation&) = default;
};

struct ComponentDefinitionType {
  struct App {
    friend bool operator==(const App&, const App&) = default;
  };
  struct ChildComponent {
    ComponentName name;
    ArgumentValidatorMap args;
    friend bool operator==(const ChildComponent&, const ChildComponent&) = default;
  };
  std::variant<App, ChildComponent> v;

  static ComponentDefinitionType try_from(const SerializedComponentDefinitionType& s);
  SerializedComponentDefinitionType to_serialized() const;
  friend bool operator==(const ComponentDefinitionType&, const ComponentDefinitionType&) = default;
};

// One component definition: the record of a `_component_definitions` document. Copies are deep.
struct ComponentDefinitionMetadata {
  ComponentDefinitionPath path;
  ComponentDefinitionType definition_type;
  std::vector<ComponentInstantiation> child_components;
  std::map<HttpMountPath, Reference> http_mounts;
  std::optional<HttpMountPath> http_prefix;
  std::map<PathComponent, ComponentExport> exports;  // the top-level branch
  EnvVarValidatorMap env_vars;

  using Serialized = SerializedComponentDefinitionMetadata;
  // In order: exports ("Expected branch of exports at the top level" for a leaf), environment
  // variables, path, definition type, child components, HTTP mounts, HTTP prefix.
  static ComponentDefinitionMetadata from_serialized(SerializedComponentDefinitionMetadata s);
  // httpMounts always present; envVars absent when no variable is declared.
  SerializedComponentDefinitionMetadata to_serialized() const;
  // The document object of the stored form.
  value::QuorvaObject to_object() const;

  // Names of the variables not marked optional, in ascending order.
  std::vector<std::string> required_env_var_names() const;
  bool is_app() const {
    return std::holds_alternative<ComponentDefinitionType::App>(definition_type.v);
  }

  friend bool operator==(const ComponentDefinitionMetadata&,
                         const ComponentDefinitionMetadata&) = default;
};

// Reads a stored definition from a document object (the rules of the stored form), then converts
// it.
ComponentDefinitionMetadata definition_from_object(const value::QuorvaObject& object);

// The stored record written as a document object (fields in name order). Throws the value
// builder's errors ("Invalid field {} for Quorva object: {}" for a mount path that is no field
// name, the size, length and nesting limits).
value::QuorvaObject to_object(const SerializedComponentDefinitionMetadata& s);
// The export tree node as a document value (an object of "type" and the variant's field).
value::QuorvaValue to_value(const SerializedComponentExport& node);

}  // namespace quorva::common::components
