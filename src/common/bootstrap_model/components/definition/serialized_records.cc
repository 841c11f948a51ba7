#include "common/bootstrap_model/components/definition/serialized_records.h"

#include <algorithm>

#include "base/json/record.h"
#include "common/bootstrap_model/components/definition/variant_decoders.h"
#include "value/serde_error.h"

namespace quorva::common::components {

namespace serde = value::serde;

namespace {

class KeyText final : public serde::Visitor {
 public:
  std::string expecting() const override { return "a field name"; }
  void visit_str(std::string_view v) override { text = std::string(v); }
  void visit_string(std::string&& v) override { text = std::move(v); }
  std::string text;
};

// The tag read straight from a document value: a String naming a variant. A document value of
// any other kind is refused by the reader's own kind check ("Invalid type: received {}, expected
// String"); other formats refuse it as "invalid type: {}, expected variant identifier".
template <typename T>
class TagName final : public serde::Visitor {
 public:
  std::string expecting() const override { return "variant identifier"; }
  void visit_str(std::string_view v) override { index = variant_index<T>(v); }
  size_t index = 0;
};

template <typename T>
size_t read_tag(serde::Deserializer& d) {
  TagName<T> v;
  d.deserialize_identifier(v);
  return v.index;
}

template <typename T>
class TagSearch final : public serde::Visitor {
 public:
  std::string expecting() const override { return expecting_text<T>(); }

  void visit_map(serde::MapAccess& map) override {
    std::optional<size_t> variant;
    Collected::Map rest;
    rest.reserve(std::min(map.size_hint().value_or(0), kMaxReservedMapEntries));
    while (serde::Deserializer* k = map.next_key()) {
      KeyText key;
      k->deserialize_identifier(key);
      if (key.text == kTagKey) {
        if (variant) value::de::fail_custom(json::duplicate_field(kTagKey));
        variant = read_tag<T>(map.next_value());
      } else {
        Collected v = collect(map.next_value());
        rest.emplace_back(Collected(std::move(key.text)), std::move(v));
      }
    }
    if (!variant) value::de::fail_custom(json::missing_field(kTagKey));
    out.emplace(TaggedRecord<T>::decode(*variant, Collected(std::move(rest)), Carrier::kDocument));
  }

  void visit_seq(serde::SeqAccess& seq) override {
    serde::Deserializer* first = seq.next_element();
    if (first == nullptr) value::de::fail_custom(json::missing_field(kTagKey));
    size_t variant = read_tag<T>(*first);
    Collected::Seq rest;
    rest.reserve(std::min(seq.size_hint().value_or(0), kMaxReservedSeqValues));
    while (serde::Deserializer* e = seq.next_element()) rest.push_back(collect(*e));
    out.emplace(TaggedRecord<T>::decode(variant, Collected(std::move(rest)), Carrier::kDocument));
  }

  std::optional<T> out;
};

}  // namespace

template <typename T>
T read_tagged(serde::Deserializer& d) {
  TagSearch<T> v;
  d.deserialize_any(v);
  return std::move(*v.out);
}

template SerializedComponentDefinitionType read_tagged(serde::Deserializer&);
template SerializedComponentArgumentValidator read_tagged(serde::Deserializer&);
template SerializedComponentArgument read_tagged(serde::Deserializer&);
template SerializedEnvVarValidator read_tagged(serde::Deserializer&);
template SerializedEnvBinding read_tagged(serde::Deserializer&);
template SerializedComponentExport read_tagged(serde::Deserializer&);

}  // namespace quorva::common::components

namespace quorva::value {

namespace cc = common::components;

namespace {

using serde::Str;

// Writes a pair [name, record] without copying the record.
template <typename T>
void write_pair(serde::SerializeSeq& seq, const std::string& name, const T& record) {
  seq.serialize_element(serde::serialize_with([&](serde::Serializer& s) {
    auto pair = s.serialize_tuple(2);
    pair->serialize_element(Str(name));
    pair->serialize_element(Item<T>(record));
    pair->end();
  }));
}

template <typename T>
void write_pairs(serde::Serializer& s, const std::vector<std::pair<std::string, T>>& pairs) {
  auto seq = s.serialize_seq(pairs.size());
  for (const auto& [name, record] : pairs) write_pair(*seq, name, record);
  seq->end();
}

template <typename T>
auto pairs_item(const std::vector<std::pair<std::string, T>>& pairs) {
  return serde::serialize_with([&pairs](serde::Serializer& s) { write_pairs(s, pairs); });
}

}  // namespace

template <typename T>
void ComponentPairList<T>::serialize(const List& v, serde::Serializer& s) {
  write_pairs(s, v);
}

template <typename T>
typename ComponentPairList<T>::List ComponentPairList<T>::deserialize(serde::Deserializer& d) {
  struct ListVisitor final : serde::Visitor {
    std::string expecting() const override { return "a sequence"; }
    void visit_seq(serde::SeqAccess& seq) override {
      out.reserve(std::min(seq.size_hint().value_or(0), cc::kMaxReservedSeqValues));
      while (serde::Deserializer* e = seq.next_element()) {
        struct Pair final : serde::Visitor {
          std::string expecting() const override { return "a tuple of size 2"; }
          void visit_seq(serde::SeqAccess& pair) override {
            serde::Deserializer* name = pair.next_element();
            if (name == nullptr) de::fail_custom(json::invalid_length(0, expecting()));
            std::string n = read<std::string>(*name);
            serde::Deserializer* value = pair.next_element();
            if (value == nullptr) de::fail_custom(json::invalid_length(1, expecting()));
            out.emplace(std::move(n), read<T>(*value));
          }
          std::optional<std::pair<std::string, T>> out;
        } pair;
        e->deserialize_tuple(2, pair);
        out.push_back(std::move(*pair.out));
      }
    }
    List out;
  } v;
  d.deserialize_seq(v);
  return std::move(v.out);
}

template struct ComponentPairList<cc::SerializedComponentArgumentValidator>;
template struct ComponentPairList<cc::SerializedComponentArgument>;
template struct ComponentPairList<cc::SerializedEnvBinding>;
template struct ComponentPairList<cc::SerializedEnvVarValidator>;

void Serde<cc::SerializedComponentDefinitionType>::serialize(
    const cc::SerializedComponentDefinitionType& v, serde::Serializer& s) {
  if (std::holds_alternative<cc::SerializedComponentDefinitionType::App>(v.v)) {
    auto m = s.serialize_struct("SerializedComponentDefinitionType", 1);
    m->serialize_field(cc::kTagKey, Str("app"));
    m->end();
    return;
  }
  const auto& child = std::get<cc::SerializedComponentDefinitionType::ChildComponent>(v.v);
  auto m = s.serialize_struct("SerializedComponentDefinitionType", 3);
  m->serialize_field(cc::kTagKey, Str("childComponent"));
  m->serialize_field("name", Str(child.name));
  m->serialize_field("args", pairs_item(child.args));
  m->end();
}
cc::SerializedComponentDefinitionType Serde<cc::SerializedComponentDefinitionType>::deserialize(
    serde::Deserializer& d) {
  return cc::read_tagged<cc::SerializedComponentDefinitionType>(d);
}

void Serde<cc::SerializedComponentArgumentValidator>::serialize(
    const cc::SerializedComponentArgumentValidator& v, serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedComponentArgumentValidator", 2);
  m->serialize_field(cc::kTagKey, Str("value"));
  m->serialize_field("value", Str(v.value));
  m->end();
}
cc::SerializedComponentArgumentValidator
Serde<cc::SerializedComponentArgumentValidator>::deserialize(serde::Deserializer& d) {
  return cc::read_tagged<cc::SerializedComponentArgumentValidator>(d);
}

void Serde<cc::SerializedComponentArgument>::serialize(const cc::SerializedComponentArgument& v,
                                                       serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedComponentArgument", 2);
  m->serialize_field(cc::kTagKey, Str("value"));
  m->serialize_field("value", Str(v.value));
  m->end();
}
cc::SerializedComponentArgument Serde<cc::SerializedComponentArgument>::deserialize(
    serde::Deserializer& d) {
  return cc::read_tagged<cc::SerializedComponentArgument>(d);
}

void Serde<cc::SerializedEnvVarValidator>::serialize(const cc::SerializedEnvVarValidator& v,
                                                     serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedEnvVarValidator", v.optional ? 3 : 2);
  m->serialize_field(cc::kTagKey, Str("value"));
  m->serialize_field("value", Str(v.value));
  if (v.optional) m->serialize_field("optional", Item<bool>(*v.optional));
  m->end();
}
cc::SerializedEnvVarValidator Serde<cc::SerializedEnvVarValidator>::deserialize(
    serde::Deserializer& d) {
  return cc::read_tagged<cc::SerializedEnvVarValidator>(d);
}

void Serde<cc::SerializedEnvBinding>::serialize(const cc::SerializedEnvBinding& v,
                                                serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedEnvBinding", 2);
  if (const auto* value = std::get_if<cc::SerializedEnvBinding::Value>(&v.v)) {
    m->serialize_field(cc::kTagKey, Str("value"));
    m->serialize_field("value", Str(value->value));
  } else {
    m->serialize_field(cc::kTagKey, Str("envVar"));
    m->serialize_field("name", Str(std::get<cc::SerializedEnvBinding::EnvVar>(v.v).name));
  }
  m->end();
}
cc::SerializedEnvBinding Serde<cc::SerializedEnvBinding>::deserialize(serde::Deserializer& d) {
  return cc::read_tagged<cc::SerializedEnvBinding>(d);
}

void Serde<cc::SerializedComponentExport>::serialize(const cc::SerializedComponentExport& v,
                                                     serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedComponentExport", 2);
  if (const auto* leaf = std::get_if<cc::SerializedComponentExport::Leaf>(&v.v)) {
    m->serialize_field(cc::kTagKey, Str("leaf"));
    m->serialize_field("leaf", Str(leaf->leaf));
  } else {
    m->serialize_field(cc::kTagKey, Str("branch"));
    m->serialize_field("branch",
                       pairs_item(std::get<cc::SerializedComponentExport::Branch>(v.v).branch));
  }
  m->end();
}
cc::SerializedComponentExport Serde<cc::SerializedComponentExport>::deserialize(
    serde::Deserializer& d) {
  return cc::read_tagged<cc::SerializedComponentExport>(d);
}

void Serde<cc::SerializedComponentInstantiation>::serialize(
    const cc::SerializedComponentInstantiation& v, serde::Serializer& s) {
  auto m = s.serialize_struct("SerializedComponentInstantiation", 5);
  m->serialize_field(cc::kTagKey, Str("SerializedComponentInstantiation"));
  m->serialize_field("name", Str(v.name));
  m->serialize_field("path", Str(v.path));
  if (v.args) {
    m->serialize_field("args", pairs_item(*v.args));
  } else {
    m->serialize_field("args",
                       serde::serialize_with([](serde::Serializer& s) { s.serialize_none(); }));
  }
  m->serialize_field("env", pairs_item(v.env));
  m->end();
}
cc::SerializedComponentInstantiation Serde<cc::SerializedComponentInstantiation>::deserialize(
    serde::Deserializer& d) {
  record_detail::RecordVisitor<cc::SerializedComponentInstantiation> v;
  d.deserialize_struct(cc::SerializedComponentInstantiation::kRecordName, v.kNames, v);
  return std::move(v.out);
}

}  // namespace quorva::value
