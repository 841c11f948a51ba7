#include "common/types/streaming_export/selection.h"

#include <array>
#include <string_view>

#include "base/error/error.h"
#include "base/json/record.h"

namespace quorva::common::types::streaming_export {

namespace {

constexpr std::string_view kOther = "_other";

// Thrown by a try that fails; its message is dropped by the caller that tries the next form.
struct FormFailed {};

std::optional<Inclusion> inclusion_name(std::string_view name) {
  if (name == "included" || name == "incl") return Inclusion::Included;
  if (name == "excluded" || name == "excl") return Inclusion::Excluded;
  return std::nullopt;
}

// An inclusion value: one of the four names, or an object whose only key is one of them with
// the value null. `surface` reports the failure with the reader's text (the top-level default
// only); elsewhere a failure only makes the enclosing form fail.
Inclusion read_inclusion(const json::Value& v, bool surface) {
  std::optional<std::string_view> name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
    name = v.as_object()[0].key;
  } else if (surface) {
    if (v.is_object()) {
      json::fail_data(json::invalid_value("map", "map with a single key"));
    }
    json::fail_data(json::invalid_type(json::describe(v), "string or map"));
  } else {
    throw FormFailed{};
  }
  if (const std::optional<Inclusion> out = inclusion_name(*name)) return *out;
  if (surface) {
    json::fail_data(
        json::unknown_variant(*name, json::expected_names({"excl", "excluded", "incl", "included"})));
  }
  throw FormFailed{};
}

// The excluded marker: "excluded"/"excl", or {"excluded": null}/{"excl": null}.
bool is_excluded_marker(const json::Value& v) {
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
    name = v.as_object()[0].key;
  } else {
    return false;
  }
  return name == "excluded" || name == "excl";
}

// An object with a required "_other" and the other entries set aside in input order.
std::pair<Inclusion, std::vector<const json::Member*>> read_level(const json::Value& v) {
  if (!v.is_object()) throw FormFailed{};
  std::optional<Inclusion> other;
  std::vector<const json::Member*> entries;
  for (const json::Member& m : v.as_object()) {
    if (m.key == kOther) {
      if (other) throw FormFailed{};
      other = read_inclusion(m.value, false);
    } else {
      entries.push_back(&m);
    }
  }
  if (!other) throw FormFailed{};
  return {*other, std::move(entries)};
}

std::optional<TableSelection> try_table(const json::Value& v) {
  try {
    auto [other, entries] = read_level(v);
    TableSelection::Included included;
    included.other = other;
    for (const json::Member* m : entries) {
      included.columns.insert_or_assign(m->key, read_inclusion(m->value, false));
    }
    return TableSelection{std::move(included)};
  } catch (const FormFailed&) {
  }
  if (is_excluded_marker(v)) return TableSelection{};
  return std::nullopt;
}

std::optional<ComponentSelection> try_component(const json::Value& v) {
  try {
    auto [other, entries] = read_level(v);
    ComponentSelection::Included included;
    included.other = other;
    for (const json::Member* m : entries) {
      std::optional<TableSelection> table = try_table(m->value);
      if (!table) throw FormFailed{};
      included.tables.insert_or_assign(m->key, std::move(*table));
    }
    return ComponentSelection{std::move(included)};
  } catch (const FormFailed&) {
  }
  if (is_excluded_marker(v)) return ComponentSelection{};
  return std::nullopt;
}

// The members named `names` (one key under two spellings counts once): none, the one value, or a
// repeat.
struct Lookup {
  const json::Value* value = nullptr;
  bool repeated = false;
};
Lookup lookup(const std::vector<std::pair<std::string, json::Value>>& members,
              std::initializer_list<std::string_view> names) {
  Lookup out;
  for (const auto& [key, value] : members) {
    for (std::string_view name : names) {
      if (key != name) continue;
      if (out.value) out.repeated = true;
      out.value = &value;
    }
  }
  return out;
}

}  // namespace

Selection Selection::from_json(const json::Value& v, const json::PathStep& at) {
  if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), "struct Selection"));
  std::optional<Inclusion> other;
  std::vector<const json::Member*> entries;
  for (const json::Member& m : v.as_object()) {
    if (m.key == kOther) {
      if (other) json::fail_data(json::duplicate_field(kOther));
      const json::PathStep step = at.name(kOther);
      json::at_step(step, [&] { other = read_inclusion(m.value, true); });
    } else {
      entries.push_back(&m);
    }
  }
  if (!other) json::fail_data(json::missing_field(kOther));
  Selection out;
  out.other = *other;
  for (const json::Member* m : entries) {
    std::optional<ComponentSelection> component = try_component(m->value);
    if (!component) {
      json::fail_data("data did not match any variant of untagged enum ComponentSelection");
    }
    out.components.insert_or_assign(m->key, std::move(*component));
  }
  return out;
}

SelectionArg SelectionArg::from_members(
    const std::vector<std::pair<std::string, json::Value>>& members) {
  // Exact: "selection" once, a valid selection object.
  if (const Lookup s = lookup(members, {"selection"}); s.value && !s.repeated) {
    try {
      return SelectionArg{Exact{Selection::from_json(*s.value)}};
    } catch (const errors::Error&) {
    }
  }
  const Lookup component = lookup(members, {"component"});
  // SingleTable: the table name once, text; "component" at most once, text or null.
  if (const Lookup t = lookup(members, {"table_name", "tableName"});
      t.value && !t.repeated && t.value->is_string() && !component.repeated &&
      (!component.value || component.value->is_string() || component.value->is_null())) {
    SingleTable out{t.value->as_string(), std::nullopt};
    if (component.value && component.value->is_string()) out.component = component.value->as_string();
    return SelectionArg{std::move(out)};
  }
  if (component.value && !component.repeated && component.value->is_string()) {
    return SelectionArg{SingleComponent{component.value->as_string()}};
  }
  return SelectionArg{Everything{}};
}

Selection SelectionArg::into_selection() && {
  return std::visit(
      [](auto&& f) -> Selection {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Exact>) {
          return std::move(f.selection);
        } else if constexpr (std::is_same_v<T, SingleTable>) {
          ComponentSelection::Included component;
          component.other = Inclusion::Excluded;
          component.tables.emplace(std::move(f.table_name),
                                   TableSelection{TableSelection::Included{}});
          Selection out;
          out.other = Inclusion::Excluded;
          out.components.emplace(f.component.value_or(""), ComponentSelection{std::move(component)});
          return out;
        } else if constexpr (std::is_same_v<T, SingleComponent>) {
          Selection out;
          out.other = Inclusion::Excluded;
          out.components.emplace(std::move(f.component),
                                 ComponentSelection{ComponentSelection::Included{}});
          return out;
        } else {
          return Selection{};
        }
      },
      std::move(form));
}

}  // namespace quorva::common::types::streaming_export
