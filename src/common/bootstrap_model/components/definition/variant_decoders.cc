#include "common/bootstrap_model/components/definition/variant_decoders.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/json/record.h"
#include "value/serde_error.h"

namespace quorva::common::components {

namespace {

[[noreturn]] void fail(std::string message) { value::de::fail_custom(std::move(message)); }

struct FieldSpec {
  std::string_view key;
  bool optional = false;
};

// The bytes of a collected map key, text or byte string alike. Keys are text from documents and
// JSON; a script Map object may give any kind, and other kinds name no field.
std::string_view key_bytes(const Collected& key, Carrier carrier) {
  if (const std::string* t = key.text()) return *t;
  if (const auto* b = std::get_if<Collected::Bytes>(&key.variant())) {
    return std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
  }
  fail(json::invalid_type(describe(key, carrier), "field identifier"));
}

bool is_tag_key(const Collected& key) {
  if (const std::string* t = key.text()) return *t == kTagKey;
  if (const auto* b = std::get_if<Collected::Bytes>(&key.variant())) {
    return std::string_view(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size()) ==
           kTagKey;
  }
  return false;
}

// Names a variant's array form in length errors; the text is built only when one is raised.
struct VariantName {
  std::string_view record;
  std::string_view variant;
  size_t fields;
  std::string length_text() const {
    return "struct variant " + std::string(record) + "::" + std::string(variant) + " with " +
           std::to_string(fields) + (fields == 1 ? " element" : " elements");
  }
};

// Reads a variant's fields from its collected map or sequence; `read(i, value)` reads field i.
template <size_t N, typename F>
void decode_fields(Collected& c, const std::array<FieldSpec, N>& fields, const VariantName& name,
                   Carrier carrier, F&& read) {
  if (Collected::Map* map = c.map()) {
    std::array<bool, N> seen{};
    for (auto& [key, value] : *map) {
      std::string_view key_name = key_bytes(key, carrier);
      size_t i = 0;
      while (i < N && fields[i].key != key_name) ++i;
      if (i == N) continue;
      if (seen[i]) fail(json::duplicate_field(fields[i].key));
      seen[i] = true;
      read(i, value);
    }
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i] && !fields[i].optional) fail(json::missing_field(fields[i].key));
    }
    return;
  }
  if (Collected::Seq* seq = c.seq()) {
    size_t n = seq->size();
    for (size_t i = 0; i < N; ++i) {
      if (i < n) {
        read(i, (*seq)[i]);
      } else if (!fields[i].optional) {
        fail(json::invalid_length(n, name.length_text()));
      }
    }
    if (n > N) fail(json::invalid_length(n, elements_in_sequence(N)));
    return;
  }
  // The tag searches hand over nothing but a map or a sequence.
  fail(json::invalid_type(describe(c, carrier), name.length_text()));
}

std::optional<bool> take_optional_bool(Collected& c, Carrier carrier) {
  if (c.is_unit()) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&c.variant())) return *b;
  fail(json::invalid_type(describe(c, carrier), "a boolean"));
}

// A pair list inside a variant: [[name, record], ...].
template <typename T, typename ReadValue>
std::vector<std::pair<std::string, T>> take_pairs(Collected& c, Carrier carrier,
                                                  ReadValue&& read_value) {
  Collected::Seq* seq = c.seq();
  if (seq == nullptr) fail(json::invalid_type(describe(c, carrier), "a sequence"));
  std::vector<std::pair<std::string, T>> out;
  out.reserve(std::min(seq->size(), kMaxReservedSeqValues));
  for (Collected& element : *seq) {
    Collected::Seq* pair = element.seq();
    if (pair == nullptr) fail(json::invalid_type(describe(element, carrier), "a tuple of size 2"));
    if (pair->empty()) fail(json::invalid_length(0, "a tuple of size 2"));
    std::string name = take_collected_text((*pair)[0], carrier);
    if (pair->size() < 2) fail(json::invalid_length(1, "a tuple of size 2"));
    T value = read_value((*pair)[1]);
    if (pair->size() > 2) fail(json::invalid_length(pair->size(), elements_in_sequence(2)));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The tag of a record nested in collected content.
template <typename T>
size_t identify_nested_tag(Collected& tag, Carrier carrier) {
  constexpr auto& names = TaggedRecord<T>::kVariants;
  if (const std::string* t = tag.text()) return variant_index<T>(*t);
  if (const auto* b = std::get_if<Collected::Bytes>(&tag.variant())) {
    std::string_view bytes(reinterpret_cast<const char*>(b->bytes.data()), b->bytes.size());
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == bytes) return i;
    }
    fail_unknown_variant<T>(lossy_utf8(b->bytes));
  }
  // Only JSON puts unsigned integers into collected content; there a position names a variant.
  if (const uint64_t* u = std::get_if<uint64_t>(&tag.variant()); u && carrier != Carrier::kScript) {
    if (*u < names.size()) return static_cast<size_t>(*u);
    fail(json::invalid_value(describe(tag, carrier),
                             "variant index 0 <= i < " + std::to_string(names.size())));
  }
  fail(json::invalid_type(describe(tag, carrier), "variant identifier"));
}

template <typename T>
T read_nested(Collected& c, Carrier carrier) {
  if (Collected::Map* map = c.map()) {
    std::optional<size_t> variant;
    Collected::Map rest;
    rest.reserve(std::min(map->size(), kMaxReservedMapEntries));
    for (auto& [key, value] : *map) {
      if (is_tag_key(key)) {
        if (variant) fail(json::duplicate_field(kTagKey));
        variant = identify_nested_tag<T>(value, carrier);
      } else {
        rest.emplace_back(std::move(key), std::move(value));
      }
    }
    if (!variant) fail(json::missing_field(kTagKey));
    return TaggedRecord<T>::decode(*variant, Collected(std::move(rest)), carrier);
  }
  if (Collected::Seq* seq = c.seq()) {
    if (seq->empty()) fail(json::missing_field(kTagKey));
    size_t variant = identify_nested_tag<T>(seq->front(), carrier);
    Collected::Seq rest(std::make_move_iterator(seq->begin() + 1),
                        std::make_move_iterator(seq->end()));
    return TaggedRecord<T>::decode(variant, Collected(std::move(rest)), carrier);
  }
  fail(json::invalid_type(describe(c, carrier), expecting_text<T>()));
}

// Records of one variant with a single required text field `value`.
template <typename T>
std::string decode_value_text(Collected& fields, Carrier carrier) {
  static constexpr std::array<FieldSpec, 1> kFields{{{"value"}}};
  std::string value;
  decode_fields(fields, kFields, VariantName{TaggedRecord<T>::kName, "Value", 1}, carrier,
                [&](size_t, Collected& v) { value = take_collected_text(v, carrier); });
  return value;
}

}  // namespace

std::string elements_in_sequence(size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

std::string take_collected_text(Collected& c, Carrier carrier) {
  if (std::string* t = c.text()) return std::move(*t);
  if (auto* b = std::get_if<Collected::Bytes>(&c.variant())) {
    if (!is_valid_utf8(b->bytes)) fail(json::invalid_value("byte array", "a string"));
    return std::string(b->bytes.begin(), b->bytes.end());
  }
  fail(json::invalid_type(describe(c, carrier), "a string"));
}

SerializedComponentArgumentValidator read_nested_argument_validator(Collected& c, Carrier carrier) {
  return read_nested<SerializedComponentArgumentValidator>(c, carrier);
}

SerializedComponentExport read_nested_export(Collected& c, Carrier carrier) {
  return read_nested<SerializedComponentExport>(c, carrier);
}

SerializedComponentDefinitionType TaggedRecord<SerializedComponentDefinitionType>::decode(
    size_t variant, Collected fields, Carrier carrier) {
  using T = SerializedComponentDefinitionType;
  if (variant == 0) {
    static constexpr std::array<FieldSpec, 0> kNone{};
    decode_fields(fields, kNone, VariantName{kName, "App", 0}, carrier, [](size_t, Collected&) {});
    return T{T::App{}};
  }
  static constexpr std::array<FieldSpec, 2> kFields{{{"name"}, {"args"}}};
  T::ChildComponent child;
  decode_fields(fields, kFields, VariantName{kName, "ChildComponent", 2}, carrier,
                [&](size_t i, Collected& v) {
                  if (i == 0) {
                    child.name = take_collected_text(v, carrier);
                  } else {
                    child.args = take_pairs<SerializedComponentArgumentValidator>(
                        v, carrier,
                        [&](Collected& e) { return read_nested_argument_validator(e, carrier); });
                  }
                });
  return T{std::move(child)};
}

SerializedComponentArgumentValidator TaggedRecord<SerializedComponentArgumentValidator>::decode(
    size_t, Collected fields, Carrier carrier) {
  return {decode_value_text<SerializedComponentArgumentValidator>(fields, carrier)};
}

SerializedComponentArgument TaggedRecord<SerializedComponentArgument>::decode(size_t,
                                                                              Collected fields,
                                                                              Carrier carrier) {
  return {decode_value_text<SerializedComponentArgument>(fields, carrier)};
}

SerializedEnvVarValidator TaggedRecord<SerializedEnvVarValidator>::decode(size_t, Collected fields,
                                                                          Carrier carrier) {
  static constexpr std::array<FieldSpec, 2> kFields{{{"value"}, {"optional", true}}};
  SerializedEnvVarValidator out;
  decode_fields(fields, kFields, VariantName{kName, "Value", 2}, carrier,
                [&](size_t i, Collected& v) {
                  if (i == 0) {
                    out.value = take_collected_text(v, carrier);
                  } else {
                    out.optional = take_optional_bool(v, carrier);
                  }
                });
  return out;
}

SerializedEnvBinding TaggedRecord<SerializedEnvBinding>::decode(size_t variant, Collected fields,
                                                                Carrier carrier) {
  if (variant == 0) {
    return {SerializedEnvBinding::Value{decode_value_text<SerializedEnvBinding>(fields, carrier)}};
  }
  static constexpr std::array<FieldSpec, 1> kFields{{{"name"}}};
  SerializedEnvBinding::EnvVar out;
  decode_fields(fields, kFields, VariantName{kName, "EnvVar", 1}, carrier,
                [&](size_t, Collected& v) { out.name = take_collected_text(v, carrier); });
  return {std::move(out)};
}

SerializedComponentExport TaggedRecord<SerializedComponentExport>::decode(size_t variant,
                                                                          Collected fields,
                                                                          Carrier carrier) {
  if (variant == 0) {
    static constexpr std::array<FieldSpec, 1> kFields{{{"branch"}}};
    SerializedComponentExport::Branch out;
    decode_fields(fields, kFields, VariantName{kName, "Branch", 1}, carrier,
                  [&](size_t, Collected& v) {
                    out.branch = take_pairs<SerializedComponentExport>(
                        v, carrier, [&](Collected& e) { return read_nested_export(e, carrier); });
                  });
    return {std::move(out)};
  }
  static constexpr std::array<FieldSpec, 1> kFields{{{"leaf"}}};
  SerializedComponentExport::Leaf out;
  decode_fields(fields, kFields, VariantName{kName, "Leaf", 1}, carrier,
                [&](size_t, Collected& v) { out.leaf = take_collected_text(v, carrier); });
  return {std::move(out)};
}

}  // namespace quorva::common::components
