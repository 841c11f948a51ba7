#include "common/bootstrap_model/components/packed_component_reader.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "packed_value/opened_serde.h"

namespace quorva::common::components {

namespace {

using packed_value::OpenedArray;
using packed_value::OpenedObject;
using packed_value::OpenedValue;
using value::Kind;

// A shape left to the generic reader.
struct Unusual {};

std::string text(const OpenedValue& v) {
  if (v.kind() != Kind::String) throw Unusual{};
  return std::string(v.str());
}

std::optional<std::string> nullable_text(const OpenedValue& v) {
  if (v.kind() == Kind::Null) return std::nullopt;
  return text(v);
}

bool is_text(const OpenedValue& v, std::string_view expected) {
  return v.kind() == Kind::String && v.str() == expected;
}

// The generic reader of one opened value.
template <typename T>
T read_generic(const OpenedValue& v) {
  packed_value::OpenedValueDeserializer d(v);
  return value::read<T>(d);
}

// [[name, record], ...], each pair exactly two elements and its name text.
template <typename T, typename ReadRecord>
std::vector<std::pair<std::string, T>> read_pairs(const OpenedValue& v, ReadRecord&& read_record) {
  if (v.kind() != Kind::Array) throw Unusual{};
  const OpenedArray& list = v.array();
  std::vector<std::pair<std::string, T>> out;
  out.reserve(std::min(list.len(), kMaxReservedSeqValues));
  for (size_t i = 0; i < list.len(); ++i) {
    OpenedValue element = list.get(i);
    if (element.kind() != Kind::Array || element.array().len() != 2) throw Unusual{};
    const OpenedArray& pair = element.array();
    std::string name = text(pair.get(0));
    out.emplace_back(std::move(name), read_record(pair.get(1)));
  }
  return out;
}

SerializedResource read_resource(const OpenedValue& v) {
  if (v.kind() == Kind::Object) {
    const OpenedObject& o = v.object();
    if (o.len() == 2 && o.key_at(0) == "type" && o.key_at(1) == "value") {
      OpenedValue tag = o.value_at(0);
      if (is_text(tag, "value")) {
        return SerializedResource(SerializedResource::Value{text(o.value_at(1))});
      }
    }
  }
  return read_generic<SerializedResource>(v);
}

SerializedEnvBinding read_binding(const OpenedValue& v) {
  if (v.kind() == Kind::Object && v.object().len() == 2) {
    const OpenedObject& o = v.object();
    std::string_view first = o.key_at(0);
    std::string_view second = o.key_at(1);
    if (first == "type" && second == "value") {
      OpenedValue tag = o.value_at(0);
      if (is_text(tag, "value")) {
        return {SerializedEnvBinding::Value{text(o.value_at(1))}};
      }
    } else if (first == "name" && second == "type") {
      OpenedValue name = o.value_at(0);
      if (is_text(o.value_at(1), "envVar")) return {SerializedEnvBinding::EnvVar{text(name)}};
    }
  }
  return read_generic<SerializedEnvBinding>(v);
}

// The declared fields, in declaration order.
enum Field : size_t { kDefinitionId, kParent, kName, kArgs, kEnv, kState, kHttpPrefix, kFields };

constexpr std::array<std::string_view, kFields> kFieldNames{
    "definitionId", "parent", "name", "args", "env", "state", "httpPrefix"};

SerializedComponentMetadata read_record(const OpenedValue& root) {
  if (root.kind() != Kind::Object) throw Unusual{};
  const OpenedObject& o = root.object();
  SerializedComponentMetadata out;
  std::array<bool, kFields> seen{};
  for (size_t i = 0; i < o.len(); ++i) {
    std::string_view key = o.key_at(i);
    size_t f = static_cast<size_t>(std::find(kFieldNames.begin(), kFieldNames.end(), key) -
                                   kFieldNames.begin());
    OpenedValue v = o.value_at(i);
    if (f == kFields) {
      // Skipped as the generic reader skips: every node below opened.
      if (v.kind() == Kind::Array || v.kind() == Kind::Object) {
        packed_value::OpenedValueDeserializer d(v);
        value::serde::skip(d);
      }
      continue;
    }
    if (seen[f]) throw Unusual{};
    seen[f] = true;
    switch (f) {
      case kDefinitionId:
        out.definition_id = text(v);
        break;
      case kParent:
        out.parent = nullable_text(v);
        break;
      case kName:
        out.name = nullable_text(v);
        break;
      case kArgs:
        if (v.kind() != Kind::Null) out.args = read_pairs<SerializedResource>(v, read_resource);
        break;
      case kEnv:
        if (v.kind() != Kind::Null) out.env = read_pairs<SerializedEnvBinding>(v, read_binding);
        break;
      case kState:
        out.state = nullable_text(v);
        break;
      default:
        out.http_prefix = nullable_text(v);
        break;
    }
  }
  if (!seen[kDefinitionId]) throw Unusual{};
  return out;
}

}  // namespace

std::optional<SerializedComponentMetadata> read_packed_component_metadata(const OpenedValue& root) {
  try {
    return read_record(root);
  } catch (const Unusual&) {
  } catch (const errors::Error&) {
    // The generic road meets the same failure and reports it in its own words.
  }
  return std::nullopt;
}

}  // namespace quorva::common::components
