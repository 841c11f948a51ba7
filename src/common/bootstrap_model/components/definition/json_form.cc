#include "common/bootstrap_model/components/definition/json_form.h"

#include <algorithm>
#include <optional>

#include "base/text/utf8.h"
#include "common/bootstrap_model/components/definition/variant_decoders.h"
#include "value/serde_error.h"

namespace quorva::common::components {

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void write_text_record(json::Writer& w, std::string_view tag, std::string_view key,
                       std::string_view text) {
  w.begin_object();
  w.key(kTagKey).string(tag);
  w.key(key).string(text);
  w.end_object();
}

template <typename T, typename WriteValue>
void write_pairs(json::Writer& w, const std::vector<std::pair<std::string, T>>& pairs,
                 WriteValue&& write_value) {
  w.begin_array();
  for (const auto& [name, value] : pairs) {
    w.begin_array();
    w.string(name);
    write_value(value);
    w.end_array();
  }
  w.end_array();
}

void write_validator(json::Writer& w, const SerializedComponentArgumentValidator& v) {
  write_text_record(w, "value", "value", v.value);
}
void write_argument(json::Writer& w, const SerializedComponentArgument& a) {
  write_text_record(w, "value", "value", a.value);
}
void write_env_validator(json::Writer& w, const SerializedEnvVarValidator& v) {
  w.begin_object();
  w.key(kTagKey).string("value");
  w.key("value").string(v.value);
  if (v.optional) w.key("optional").boolean(*v.optional);
  w.end_object();
}

void write_export(json::Writer& w, const SerializedComponentExport& node) {
  w.begin_object();
  if (const auto* leaf = std::get_if<SerializedComponentExport::Leaf>(&node.v)) {
    w.key(kTagKey).string("leaf");
    w.key("leaf").string(leaf->leaf);
  } else {
    w.key(kTagKey).string("branch");
    w.key("branch");
    write_pairs(w, std::get<SerializedComponentExport::Branch>(node.v).branch,
                [&](const SerializedComponentExport& child) { write_export(w, child); });
  }
  w.end_object();
}

void write_definition_type(json::Writer& w, const SerializedComponentDefinitionType& t) {
  w.begin_object();
  if (std::holds_alternative<SerializedComponentDefinitionType::App>(t.v)) {
    w.key(kTagKey).string("app");
  } else {
    const auto& child = std::get<SerializedComponentDefinitionType::ChildComponent>(t.v);
    w.key(kTagKey).string("childComponent");
    w.key("name").string(child.name);
    w.key("args");
    write_pairs(w, child.args, [&](const auto& v) { write_validator(w, v); });
  }
  w.end_object();
}

void write_instantiation(json::Writer& w, const SerializedComponentInstantiation& c) {
  w.begin_object();
  w.key(kTagKey).string("SerializedComponentInstantiation");
  w.key("name").string(c.name);
  w.key("path").string(c.path);
  w.key("args");
  if (c.args) {
    write_pairs(w, *c.args, [&](const auto& a) { write_argument(w, a); });
  } else {
    w.null();
  }
  w.key("env");
  write_pairs(w, c.env, [&](const SerializedEnvBinding& b) { write_json(w, b); });
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const SerializedEnvBinding& b) {
  if (const auto* value = std::get_if<SerializedEnvBinding::Value>(&b.v)) {
    write_text_record(w, "value", "value", value->value);
  } else {
    write_text_record(w, "envVar", "name", std::get<SerializedEnvBinding::EnvVar>(b.v).name);
  }
}

void write_env_bindings_json(json::Writer& w, const EnvBindingJsonMap& env) {
  w.begin_object();
  for (const auto& [name, binding] : env) {
    w.key(name);
    write_json(w, binding);
  }
  w.end_object();
}

void write_json(json::Writer& w, const SerializedComponentDefinitionMetadata& d) {
  w.begin_object();
  w.key("path").string(d.path);
  w.key("definitionType");
  write_definition_type(w, d.definition_type);
  w.key("childComponents").begin_array();
  for (const auto& c : d.child_components) write_instantiation(w, c);
  w.end_array();
  w.key("httpMounts");
  if (d.http_mounts) {
    w.begin_object();
    for (const auto& [mount, reference] : *d.http_mounts) w.key(mount).string(reference);
    w.end_object();
  } else {
    w.null();
  }
  w.key("httpPrefix");
  if (d.http_prefix) {
    w.string(*d.http_prefix);
  } else {
    w.null();
  }
  w.key("exports");
  write_export(w, d.exports);
  w.key("envVars");
  if (d.env_vars) {
    write_pairs(w, *d.env_vars, [&](const auto& v) { write_env_validator(w, v); });
  } else {
    w.null();
  }
  w.end_object();
}

std::string to_json_text(const SerializedComponentDefinitionMetadata& d) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_json(w, d);
  return out;
}

std::string definition_module_source(const SerializedComponentDefinitionMetadata& d,
                                     std::string_view definition_path,
                                     std::string_view default_name) {
  std::string out = "export default { export: () => { return ";
  out += to_json_text(d);
  out += " }, componentDefinitionPath: ";
  json::write_string(out, definition_path);
  out += ", defaultName: ";
  json::write_string(out, default_name);
  out += "}";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::string path_name(std::string_view name) {
  constexpr size_t kMaxShown = 128;
  if (name.size() <= kMaxShown) return std::string(name);
  return std::string(text::utf8_prefix(name, kMaxShown)) + "...";
}

namespace {

using json::PathStep;

constexpr std::string_view kDefinitionStruct = "struct SerializedComponentDefinitionMetadata";
constexpr std::string_view kInstantiationStruct = "struct SerializedComponentInstantiation";

// Runs `f`; a value-reading failure (a variant decoder's or a tag's) becomes a data error at the
// reader's current position.
template <typename F>
decltype(auto) data_errors(json::Reader& r, F&& f) {
  try {
    return f();
  } catch (errors::Error& e) {
    if (e.find<json::JsonError>() == nullptr && e.find<value::de::Error>() != nullptr) {
      r.fail_data(e.display());
    }
    throw;
  }
}

// The next member's name; a name that cannot be read fails with an unknown step.
bool next_member(json::Reader& r, std::string& key, const PathStep& step) {
  try {
    return r.next_member(key);
  } catch (errors::Error& e) {
    json::record_path(e, step.unknown());
    throw;
  }
}

[[noreturn]] void wrong_type(json::Reader& r, std::string_view expected) {
  std::string found = json::describe_next(r, json::NullWording::kNull);
  r.fail_data(json::invalid_type(found, expected));
}

std::string read_text(json::Reader& r) {
  if (r.peek() != json::Kind::kString) wrong_type(r, "a string");
  return r.read_string();
}

Collected collect_json(json::Reader& r, const PathStep& step) {
  switch (r.peek()) {
    case json::Kind::kNull:
      r.read_null();
      return Collected();
    case json::Kind::kBool:
      return Collected(r.read_bool());
    case json::Kind::kNumber: {
      json::Number n = r.read_number();
      if (n.kind() == json::NumberKind::kUnsigned) return Collected(*n.as_u64());
      if (n.kind() == json::NumberKind::kSigned) return Collected(*n.as_i64());
      return Collected(n.as_double());
    }
    case json::Kind::kString:
      return Collected(r.read_string());
    case json::Kind::kArray: {
      r.begin_array();
      Collected::Seq items;
      for (size_t i = 0; r.next_element(); ++i) {
        PathStep element = step.index(i);
        items.push_back(json::at_step(element, [&] { return collect_json(r, element); }));
      }
      return Collected(std::move(items));
    }
    case json::Kind::kObject: {
      r.begin_object();
      Collected::Map entries;
      std::string key;
      while (next_member(r, key, step)) {
        std::string shown = path_name(key);
        PathStep member = step.name(shown);
        Collected v = json::at_step(member, [&] { return collect_json(r, member); });
        entries.emplace_back(Collected(std::move(key)), std::move(v));
      }
      return Collected(std::move(entries));
    }
  }
  return Collected();
}

// The tag read straight from the text: a JSON string naming a variant.
template <typename T>
size_t read_json_tag(json::Reader& r) {
  if (r.peek() != json::Kind::kString) wrong_type(r, "variant identifier");
  std::string text = r.read_string();
  return data_errors(r, [&] { return variant_index<T>(text); });
}

template <typename T>
T read_tagged_json(json::Reader& r, const PathStep& step) {
  return json::at_step(step, [&]() -> T {
    json::Kind kind = r.peek();
    std::optional<size_t> variant;
    Collected fields;
    if (kind == json::Kind::kObject) {
      r.begin_object();
      Collected::Map rest;
      std::string key;
      while (next_member(r, key, step)) {
        std::string shown = path_name(key);
        PathStep member = step.name(shown);
        if (key == kTagKey) {
          if (variant) r.fail_data(json::duplicate_field(kTagKey));
          variant = json::at_step(member, [&] { return read_json_tag<T>(r); });
        } else {
          Collected v = json::at_step(member, [&] { return collect_json(r, member); });
          rest.emplace_back(Collected(std::move(key)), std::move(v));
        }
      }
      if (!variant) r.fail_data(json::missing_field(kTagKey));
      fields = Collected(std::move(rest));
    } else if (kind == json::Kind::kArray) {
      r.begin_array();
      if (!r.next_element()) r.fail_data(json::missing_field(kTagKey));
      PathStep first = step.index(0);
      variant = json::at_step(first, [&] { return read_json_tag<T>(r); });
      Collected::Seq rest;
      for (size_t i = 1; r.next_element(); ++i) {
        PathStep element = step.index(i);
        rest.push_back(json::at_step(element, [&] { return collect_json(r, element); }));
      }
      fields = Collected(std::move(rest));
    } else {
      wrong_type(r, expecting_text<T>());
    }
    return data_errors(
        r, [&] { return TaggedRecord<T>::decode(*variant, std::move(fields), Carrier::kJson); });
  });
}

// A pair list: [[name, record], ...]; a third element of a pair is a syntax error.
template <typename T>
std::vector<std::pair<std::string, T>> read_pairs_json(json::Reader& r, const PathStep& step) {
  return json::at_step(step, [&] {
    if (r.peek() != json::Kind::kArray) wrong_type(r, "a sequence");
    r.begin_array();
    std::vector<std::pair<std::string, T>> out;
    for (size_t i = 0; r.next_element(); ++i) {
      PathStep pair_step = step.index(i);
      json::at_step(pair_step, [&] {
        if (r.peek() != json::Kind::kArray) wrong_type(r, "a tuple of size 2");
        r.begin_array();
        if (!r.next_element()) r.fail_data(json::invalid_length(0, "a tuple of size 2"));
        PathStep name_step = pair_step.index(0);
        std::string name = json::at_step(name_step, [&] { return read_text(r); });
        if (!r.next_element()) r.fail_data(json::invalid_length(1, "a tuple of size 2"));
        T value = read_tagged_json<T>(r, pair_step.index(1));
        if (r.next_element()) r.fail_syntax("trailing characters");
        out.emplace_back(std::move(name), std::move(value));
      });
    }
    return out;
  });
}

// An object from names to values, in name order; a repeated name keeps its later value.
template <typename T, typename ReadValue>
std::map<std::string, T> read_map_json(json::Reader& r, const PathStep& step, ReadValue&& read) {
  return json::at_step(step, [&] {
    if (r.peek() != json::Kind::kObject) wrong_type(r, "a map");
    r.begin_object();
    std::map<std::string, T> out;
    std::string key;
    while (next_member(r, key, step)) {
      std::string shown = path_name(key);
      PathStep member = step.name(shown);
      T value = json::at_step(member, [&] { return read(member); });
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  });
}

// Struct records: object members or array positions, by the record's field table.
struct StructSpec {
  std::string_view expecting;
  std::span<const std::string_view> fields;
  std::string_view array_length;  // "struct ... with N elements"
  size_t trailing_optional;       // the last position that may be left off in the array form
};

// `read_field(i, step, in_array)` reads field i's value; `required(i)` tells whether the object
// form needs it.
template <typename ReadField, typename Required>
void read_struct_json(json::Reader& r, const PathStep& step, const StructSpec& spec,
                      ReadField&& read_field, Required&& required) {
  json::at_step(step, [&] {
    json::Kind kind = r.peek();
    if (kind == json::Kind::kObject) {
      r.begin_object();
      std::vector<bool> seen(spec.fields.size());
      std::string key;
      while (next_member(r, key, step)) {
        std::string shown = path_name(key);
        PathStep member = step.name(shown);
        auto it = std::find(spec.fields.begin(), spec.fields.end(), key);
        if (it == spec.fields.end()) {
          json::at_step(member, [&] { r.skip_value(); });
          continue;
        }
        auto i = static_cast<size_t>(it - spec.fields.begin());
        if (seen[i]) r.fail_data(json::duplicate_field(spec.fields[i]));
        seen[i] = true;
        json::at_step(member, [&] { read_field(i, member, false); });
      }
      for (size_t i = 0; i < spec.fields.size(); ++i) {
        if (!seen[i] && required(i)) r.fail_data(json::missing_field(spec.fields[i]));
      }
      return;
    }
    if (kind == json::Kind::kArray) {
      r.begin_array();
      for (size_t i = 0; i < spec.fields.size(); ++i) {
        if (r.next_element()) {
          PathStep element = step.index(i);
          json::at_step(element, [&] { read_field(i, element, true); });
        } else if (i != spec.trailing_optional) {
          r.fail_data(json::invalid_length(i, spec.array_length));
        } else {
          return;  // the closing bracket is consumed
        }
      }
      if (r.next_element()) r.fail_syntax("trailing characters");
      return;
    }
    wrong_type(r, spec.expecting);
  });
}

constexpr std::string_view kInstantiationFields[] = {"name", "path", "args", "env"};

SerializedComponentInstantiation read_instantiation_json(json::Reader& r, const PathStep& step) {
  SerializedComponentInstantiation out;
  StructSpec spec{kInstantiationStruct, kInstantiationFields,
                  "struct SerializedComponentInstantiation with 4 elements", 3};
  read_struct_json(
      r, step, spec,
      [&](size_t i, const PathStep& at, bool) {
        switch (i) {
          case 0:
            out.name = read_text(r);
            break;
          case 1:
            out.path = read_text(r);
            break;
          case 2:
            if (!json::read_null_if_present(r))
              out.args = read_pairs_json<SerializedComponentArgument>(r, at);
            break;
          default:
            out.env = read_pairs_json<SerializedEnvBinding>(r, at);
        }
      },
      [](size_t i) { return i < 2; });
  return out;
}

constexpr std::string_view kDefinitionFields[] = {
    "path", "definitionType", "childComponents", "httpMounts", "httpPrefix", "exports", "envVars"};

}  // namespace

SerializedComponentDefinitionMetadata read_definition_json(json::Reader& r, const PathStep& step) {
  SerializedComponentDefinitionMetadata out;
  StructSpec spec{kDefinitionStruct, kDefinitionFields,
                  "struct SerializedComponentDefinitionMetadata with 7 elements", 6};
  read_struct_json(
      r, step, spec,
      [&](size_t i, const PathStep& at, bool) {
        switch (i) {
          case 0:
            out.path = read_text(r);
            break;
          case 1:
            out.definition_type = read_tagged_json<SerializedComponentDefinitionType>(r, at);
            break;
          case 2: {
            if (r.peek() != json::Kind::kArray) wrong_type(r, "a sequence");
            r.begin_array();
            for (size_t k = 0; r.next_element(); ++k) {
              out.child_components.push_back(read_instantiation_json(r, at.index(k)));
            }
            break;
          }
          case 3:
            if (!json::read_null_if_present(r)) {
              out.http_mounts =
                  read_map_json<std::string>(r, at, [&](const PathStep&) { return read_text(r); });
            }
            break;
          case 4:
            if (!json::read_null_if_present(r)) out.http_prefix = read_text(r);
            break;
          case 5:
            out.exports = read_tagged_json<SerializedComponentExport>(r, at);
            break;
          default:
            if (!json::read_null_if_present(r)) {
              out.env_vars = read_pairs_json<SerializedEnvVarValidator>(r, at);
            }
        }
      },
      [](size_t i) { return i <= 2 || i == 5; });
  return out;
}

EnvBindingJsonMap read_env_bindings_json(json::Reader& r, const PathStep& step) {
  return read_map_json<SerializedEnvBinding>(
      r, step, [&](const PathStep& at) { return read_tagged_json<SerializedEnvBinding>(r, at); });
}

SerializedComponentDefinitionMetadata definition_from_json_text(std::string_view text) {
  json::Reader r(text);
  PathStep root;
  auto out = read_definition_json(r, root);
  r.finish();
  return out;
}

EnvBindingJsonMap env_bindings_from_json_text(std::string_view text) {
  json::Reader r(text);
  PathStep root;
  auto out = read_env_bindings_json(r, root);
  r.finish();
  return out;
}

}  // namespace quorva::common::components
