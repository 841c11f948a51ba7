#pragma once
// The stored (serialized) forms of the component definition records, as plain data.
//
// Struct records (read field by field, unknown fields skipped, see value/record.h):
//   SerializedComponentDefinitionMetadata: path, definitionType, childComponents, httpMounts?,
//     httpPrefix?, exports, envVars?
//   SerializedComponentInstantiation: name, path, args?, env (absent: empty); written with a
//     leading "type" = "SerializedComponentInstantiation", which readers ignore.
// Tagged records, tag key "type" (object form: the tag beside the variant's fields; array form:
// the tag, then the fields in declaration order; writers produce the object form only):
//   SerializedComponentDefinitionType: "app" | "childComponent" {name, args}
//   SerializedComponentArgumentValidator: "value" {value}
//   SerializedComponentArgument: "value" {value}
//   SerializedEnvVarValidator: "value" {value, optional?} (optional left out when absent)
//   SerializedEnvBinding: "value" {value} | "envVar" {name}
//   SerializedComponentExport: "branch" {branch: [[name, node], ...]} | "leaf" {leaf}
// Named entries are pair lists: arrays of [name, record] pairs, kept in stored order.
//
// Reading a tagged record from a document value (packed or in memory, or a JSON tree) finds the
// tag and collects the other fields (collected.h), then decodes the variant from them
// (variant_decoders.h). Errors are value-reading errors (value/serde_error.h).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bootstrap_model/components/collected.h"
#include "value/record.h"

namespace quorva::common::components {

struct SerializedComponentArgumentValidator {
  std::string value;  // JSON text of a value validator
  friend bool operator==(const SerializedComponentArgumentValidator&,
                         const SerializedComponentArgumentValidator&) = default;
};

struct SerializedComponentArgument {
  std::string value;  // JSON text of the argument's value
  friend bool operator==(const SerializedComponentArgument&,
                         const SerializedComponentArgument&) = default;
};

struct SerializedEnvVarValidator {
  std::string value;  // JSON text of a value validator
  std::optional<bool> optional;
  friend bool operator==(const SerializedEnvVarValidator&,
                         const SerializedEnvVarValidator&) = default;
};

struct SerializedEnvBinding {
  struct Value {
    std::string value;
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct EnvVar {
    std::string name;
    friend bool operator==(const EnvVar&, const EnvVar&) = default;
  };
  std::variant<Value, EnvVar> v;
  friend bool operator==(const SerializedEnvBinding&, const SerializedEnvBinding&) = default;
};

using ArgumentValidatorPairs =
    std::vector<std::pair<std::string, SerializedComponentArgumentValidator>>;
using ArgumentPairs = std::vector<std::pair<std::string, SerializedComponentArgument>>;
using EnvBindingPairs = std::vector<std::pair<std::string, SerializedEnvBinding>>;
using EnvVarValidatorPairs = std::vector<std::pair<std::string, SerializedEnvVarValidator>>;

struct SerializedComponentDefinitionType {
  struct App {
    friend bool operator==(const App&, const App&) = default;
  };
  struct ChildComponent {
    std::string name;
    ArgumentValidatorPairs args;
    friend bool operator==(const ChildComponent&, const ChildComponent&) = default;
  };
  std::variant<App, ChildComponent> v;
  friend bool operator==(const SerializedComponentDefinitionType&,
                         const SerializedComponentDefinitionType&) = default;
};

struct SerializedComponentExport {
  struct Branch {
    // Children in stored order; repeated names are all kept.
    std::vector<std::pair<std::string, SerializedComponentExport>> branch;
    // Defined below, once SerializedComponentExport is complete: destroying, copying and
    // comparing the pairs needs it, and clang asks for those as soon as the variant names Branch.
    Branch();
    Branch(const Branch&);
    Branch(Branch&&) noexcept;
    Branch& operator=(const Branch&);
    Branch& operator=(Branch&&) noexcept;
    ~Branch();
    friend bool operator==(const Branch&, const Branch&);
  };
  struct Leaf {
    std::string leaf;  // text form of a Reference
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  std::variant<Branch, Leaf> v;
  friend bool operator==(const SerializedComponentExport&,
                         const SerializedComponentExport&) = default;
};

inline SerializedComponentExport::Branch::Branch() = default;
inline SerializedComponentExport::Branch::Branch(const Branch&) = default;
inline SerializedComponentExport::Branch::Branch(Branch&&) noexcept = default;
inline SerializedComponentExport::Branch& SerializedComponentExport::Branch::operator=(
    const Branch&) = default;
inline SerializedComponentExport::Branch& SerializedComponentExport::Branch::operator=(
    Branch&&) noexcept = default;
inline SerializedComponentExport::Branch::~Branch() = default;
inline bool operator==(const SerializedComponentExport::Branch& a,
                       const SerializedComponentExport::Branch& b) {
  return a.branch == b.branch;
}

struct SerializedComponentInstantiation {
  std::string name;
  std::string path;
  std::optional<ArgumentPairs> args;
  EnvBindingPairs env;

  static constexpr std::string_view kRecordName = "SerializedComponentInstantiation";
  static constexpr auto record_fields() {
    using S = SerializedComponentInstantiation;
    return std::tuple(value::field("name", &S::name), value::field("path", &S::path),
                      value::field("args", &S::args), value::field("env", &S::env).or_default());
  }
  friend bool operator==(const SerializedComponentInstantiation&,
                         const SerializedComponentInstantiation&) = default;
};

struct SerializedComponentDefinitionMetadata {
  std::string path;
  SerializedComponentDefinitionType definition_type;
  std::vector<SerializedComponentInstantiation> child_components;
  std::optional<std::map<std::string, std::string>> http_mounts;
  std::optional<std::string> http_prefix;
  SerializedComponentExport exports;
  std::optional<EnvVarValidatorPairs> env_vars;

  static constexpr std::string_view kRecordName = "SerializedComponentDefinitionMetadata";
  static constexpr auto record_fields() {
    using S = SerializedComponentDefinitionMetadata;
    return std::tuple(
        value::field("path", &S::path), value::field("definitionType", &S::definition_type),
        value::field("childComponents", &S::child_components),
        value::field("httpMounts", &S::http_mounts), value::field("httpPrefix", &S::http_prefix),
        value::field("exports", &S::exports), value::field("envVars", &S::env_vars));
  }
  friend bool operator==(const SerializedComponentDefinitionMetadata&,
                         const SerializedComponentDefinitionMetadata&) = default;
};

// ---------------------------------------------------------------------------------------------
// Tagged-record descriptions shared by every carrier's tag search.

inline constexpr std::string_view kTagKey = "type";

// One tagged record: its name in messages and its variant names in variant order. `T::decode`
// builds the selected variant from the collected fields (variant_decoders.h).
template <typename T>
struct TaggedRecord;

#define QUORVA_TAGGED_RECORD(T, N, ...)                                      \
  template <>                                                                \
  struct TaggedRecord<T> {                                                   \
    static constexpr std::string_view kName = #T;                            \
    static constexpr std::array<std::string_view, N> kVariants{__VA_ARGS__}; \
    static T decode(size_t variant, Collected fields, Carrier carrier);      \
  }

QUORVA_TAGGED_RECORD(SerializedComponentDefinitionType, 2, "app", "childComponent");
QUORVA_TAGGED_RECORD(SerializedComponentArgumentValidator, 1, "value");
QUORVA_TAGGED_RECORD(SerializedComponentArgument, 1, "value");
QUORVA_TAGGED_RECORD(SerializedEnvVarValidator, 1, "value");
QUORVA_TAGGED_RECORD(SerializedEnvBinding, 2, "value", "envVar");
QUORVA_TAGGED_RECORD(SerializedComponentExport, 2, "branch", "leaf");

#undef QUORVA_TAGGED_RECORD

template <typename T>
std::string expecting_text() {
  return "internally tagged enum " + std::string(TaggedRecord<T>::kName);
}

// The "unknown variant `{}`, expected {}" failure for a record's names.
template <typename T>
[[noreturn]] void fail_unknown_variant(std::string_view text) {
  const auto& names = TaggedRecord<T>::kVariants;
  value::de::fail_custom(json::unknown_variant(
      text, json::expected_names(std::span<const std::string_view>(names.data(), names.size()))));
}

// The tag text's variant index, or the unknown-variant failure.
template <typename T>
size_t variant_index(std::string_view text) {
  const auto& names = TaggedRecord<T>::kVariants;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  fail_unknown_variant<T>(text);
}

// The tag search over a document value (or any deserializer): object or array form, the tag a
// String (any other kind fails with the reader's kind mismatch), the other fields collected in
// stored order; then the variant decoder.
template <typename T>
T read_tagged(value::serde::Deserializer& d);

}  // namespace quorva::common::components

// Document-value forms through the generic serializer.
namespace quorva::value {

#define QUORVA_COMPONENT_SERDE(T)                                                \
  template <>                                                                    \
  struct Serde<common::components::T> {                                          \
    static void serialize(const common::components::T& v, serde::Serializer& s); \
    static common::components::T deserialize(serde::Deserializer& d);            \
  }

QUORVA_COMPONENT_SERDE(SerializedComponentDefinitionType);
QUORVA_COMPONENT_SERDE(SerializedComponentArgumentValidator);
QUORVA_COMPONENT_SERDE(SerializedComponentArgument);
QUORVA_COMPONENT_SERDE(SerializedEnvVarValidator);
QUORVA_COMPONENT_SERDE(SerializedEnvBinding);
QUORVA_COMPONENT_SERDE(SerializedComponentExport);
// Written with the leading "type" tag of its own name; read as the struct record it is.
QUORVA_COMPONENT_SERDE(SerializedComponentInstantiation);

#undef QUORVA_COMPONENT_SERDE

// Pair lists of the component records, read straight into their pairs: an Array of [name, record]
// Arrays, each name a String (the document reader's kind checks and "invalid length {}, expected
// a tuple of size 2" as for any pair; an element left over is "Items remaining after
// deserialization"). Written as Arrays of two-element Arrays.
template <typename T>
struct ComponentPairList {
  using List = std::vector<std::pair<std::string, T>>;
  static void serialize(const List& v, serde::Serializer& s);
  static List deserialize(serde::Deserializer& d);
};

template <>
struct Serde<common::components::ArgumentValidatorPairs>
    : ComponentPairList<common::components::SerializedComponentArgumentValidator> {};
template <>
struct Serde<common::components::ArgumentPairs>
    : ComponentPairList<common::components::SerializedComponentArgument> {};
template <>
struct Serde<common::components::EnvBindingPairs>
    : ComponentPairList<common::components::SerializedEnvBinding> {};
template <>
struct Serde<common::components::EnvVarValidatorPairs>
    : ComponentPairList<common::components::SerializedEnvVarValidator> {};

}  // namespace quorva::value
