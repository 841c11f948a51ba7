#include "lumivar/schema/schema.h"

#include "base/error/panic.h"
#include "base/json/record.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

bool is_valid_field_name(std::string_view name) { return !name.empty() && name.front() != '-'; }

FieldEntry FieldEntry::new_entry(std::string name, FieldType type) {
  QUORVA_CHECK(is_valid_field_name(name), "assertion failed: is_valid_field_name(&field_name)");
  return FieldEntry{std::move(name), std::move(type)};
}

Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

SchemaBuilder Schema::builder() { return SchemaBuilder(); }

std::optional<Field> Schema::find_field(std::string_view name) const {
  auto it = inner_->by_name.find(std::string(name));
  if (it == inner_->by_name.end()) return std::nullopt;
  return it->second;
}

Field Schema::get_field(std::string_view name) const {
  if (auto f = find_field(name)) return *f;
  throw_lumivar(LumivarError::field_not_found(std::string(name)));
}

bool operator==(const Schema& a, const Schema& b) {
  return a.inner_ == b.inner_ || a.inner_->fields == b.inner_->fields;
}

Field SchemaBuilder::add_field(FieldEntry entry) {
  const Field f{static_cast<uint32_t>(inner_.fields.size())};
  QUORVA_CHECK(inner_.by_name.emplace(entry.name, f).second, "Field already exists in schema " + entry.name);
  inner_.fields.push_back(std::move(entry));
  return f;
}

Schema SchemaBuilder::build() { return Schema(std::make_shared<const Schema::Inner>(std::move(inner_))); }

// --- JSON form

namespace {

std::string_view record_name(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::kBasic:
      return "basic";
    case IndexRecordOption::kWithFreqs:
      return "freq";
    case IndexRecordOption::kWithFreqsAndPositions:
      return "position";
  }
  return "basic";
}
std::string_view cardinality_json(Cardinality c) { return c == Cardinality::kSingleValue ? "single" : "multi"; }
std::string_view precision_name(DatePrecision p) {
  switch (p) {
    case DatePrecision::kSeconds:
      return "seconds";
    case DatePrecision::kMilliseconds:
      return "milliseconds";
    case DatePrecision::kMicroseconds:
      return "microseconds";
  }
  return "seconds";
}

json::Value indexing_json(const TextFieldIndexing& i) {
  json::Object o;
  o.push_back("record", std::string(record_name(i.record)));
  o.push_back("fieldnorms", i.fieldnorms);
  o.push_back("tokenizer", i.tokenizer);
  return o;
}

json::Value options_json(const FieldType& t) {
  json::Object o;
  if (auto* x = t.text_options()) {
    if (x->indexing) o.push_back("indexing", indexing_json(*x->indexing));
    o.push_back("stored", x->stored);
    o.push_back("fast", x->fast);
  } else if (auto* n = t.numeric_options()) {
    o.push_back("indexed", n->indexed);
    o.push_back("fieldnorms", n->fieldnorms);
    if (n->fast) o.push_back("fast", std::string(cardinality_json(*n->fast)));
    o.push_back("stored", n->stored);
  } else if (auto* d = t.date_options()) {
    o.push_back("indexed", d->indexed);
    o.push_back("fieldnorms", d->fieldnorms);
    if (d->fast) o.push_back("fast", std::string(cardinality_json(*d->fast)));
    o.push_back("stored", d->stored);
    o.push_back("precision", std::string(precision_name(d->precision)));
  } else if (auto* b = t.bytes_options()) {
    o.push_back("indexed", b->indexed);
    o.push_back("fieldnorms", b->fieldnorms);
    o.push_back("fast", b->fast);
    o.push_back("stored", b->stored);
  } else if (auto* f = t.facet_options()) {
    o.push_back("stored", f->stored);
  } else if (auto* j = t.json_options()) {
    o.push_back("stored", j->stored);
    o.push_back("indexing", j->indexing ? indexing_json(*j->indexing) : json::Value(nullptr));
    o.push_back("expand_dots_enabled", j->expand_dots_enabled);
  } else if (auto* i = t.ip_options()) {
    if (i->fast) o.push_back("fast", std::string(cardinality_json(*i->fast)));
    o.push_back("stored", i->stored);
    o.push_back("indexed", i->indexed);
    o.push_back("fieldnorms", i->fieldnorms);
  }
  return o;
}

template <typename E, size_t N>
E read_enum(json::Reader& r, const std::string_view (&names)[N], const E (&values)[N]) {
  const std::string s = json::read_string(r, "a string");
  for (size_t i = 0; i < N; ++i) {
    if (s == names[i]) return values[i];
  }
  r.fail_data(json::unknown_variant(s, json::expected_names(std::span<const std::string_view>(names, N))));
}

IndexRecordOption read_record(json::Reader& r) {
  static constexpr std::string_view names[] = {"basic", "freq", "position"};
  static constexpr IndexRecordOption values[] = {IndexRecordOption::kBasic, IndexRecordOption::kWithFreqs,
                                                 IndexRecordOption::kWithFreqsAndPositions};
  return read_enum(r, names, values);
}

std::optional<Cardinality> read_cardinality(json::Reader& r) {
  if (json::read_null_if_present(r)) return std::nullopt;
  static constexpr std::string_view names[] = {"single", "multi"};
  static constexpr Cardinality values[] = {Cardinality::kSingleValue, Cardinality::kMultiValues};
  return read_enum(r, names, values);
}

DatePrecision read_precision(json::Reader& r) {
  static constexpr std::string_view names[] = {"seconds", "milliseconds", "microseconds"};
  static constexpr DatePrecision values[] = {DatePrecision::kSeconds, DatePrecision::kMilliseconds,
                                             DatePrecision::kMicroseconds};
  return read_enum(r, names, values);
}

std::optional<TextFieldIndexing> read_indexing(json::Reader& r) {
  if (json::read_null_if_present(r)) return std::nullopt;
  static constexpr std::string_view fields[] = {"record", "fieldnorms", "tokenizer"};
  json::expect_object(r, "struct TextFieldIndexing");
  json::StructReader s(r, fields);
  TextFieldIndexing i;
  while (auto f = s.next()) {
    switch (*f) {
      case 0:
        i.record = read_record(r);
        break;
      case 1:
        i.fieldnorms = json::read_bool(r);
        break;
      case 2:
        i.tokenizer = json::read_string(r);
        break;
    }
  }
  return i;
}

FieldType read_options(json::Reader& r, FieldType::Kind kind) {
  using K = FieldType::Kind;
  switch (kind) {
    case K::kText: {
      static constexpr std::string_view fields[] = {"indexing", "stored", "fast"};
      json::expect_object(r, "struct TextOptions");
      json::StructReader s(r, fields);
      TextOptions o;
      while (auto f = s.next()) {
        if (*f == 0) o.indexing = read_indexing(r);
        if (*f == 1) o.stored = json::read_bool(r);
        if (*f == 2) o.fast = json::read_bool(r);
      }
      return FieldType::text(std::move(o));
    }
    case K::kU64:
    case K::kI64:
    case K::kF64:
    case K::kBool: {
      static constexpr std::string_view fields[] = {"indexed", "fieldnorms", "fast", "stored"};
      json::expect_object(r, "struct NumericOptionsDeser");
      json::StructReader s(r, fields);
      NumericOptions o;
      std::optional<bool> fieldnorms;
      while (auto f = s.next()) {
        if (*f == 0) o.indexed = json::read_bool(r);
        if (*f == 1) fieldnorms = json::read_null_if_present(r) ? std::nullopt : std::optional<bool>(json::read_bool(r));
        if (*f == 2) o.fast = read_cardinality(r);
        if (*f == 3) o.stored = json::read_bool(r);
      }
      s.require(0);
      s.require(3);
      o.fieldnorms = fieldnorms.value_or(o.indexed);
      return FieldType::numeric(kind, o);
    }
    case K::kDate: {
      static constexpr std::string_view fields[] = {"indexed", "fieldnorms", "fast", "stored", "precision"};
      json::expect_object(r, "struct DateOptions");
      json::StructReader s(r, fields);
      DateOptions o;
      while (auto f = s.next()) {
        if (*f == 0) o.indexed = json::read_bool(r);
        if (*f == 1) o.fieldnorms = json::read_bool(r);
        if (*f == 2) o.fast = read_cardinality(r);
        if (*f == 3) o.stored = json::read_bool(r);
        if (*f == 4) o.precision = read_precision(r);
      }
      s.require(0);
      s.require(1);
      s.require(3);
      return FieldType::date(o);
    }
    case K::kBytes: {
      static constexpr std::string_view fields[] = {"indexed", "fieldnorms", "fast", "stored"};
      json::expect_object(r, "struct BytesOptionsDeser");
      json::StructReader s(r, fields);
      BytesOptions o;
      std::optional<bool> fieldnorms;
      while (auto f = s.next()) {
        if (*f == 0) o.indexed = json::read_bool(r);
        if (*f == 1) fieldnorms = json::read_null_if_present(r) ? std::nullopt : std::optional<bool>(json::read_bool(r));
        if (*f == 2) o.fast = json::read_bool(r);
        if (*f == 3) o.stored = json::read_bool(r);
      }
      s.require(0);
      s.require(2);
      s.require(3);
      o.fieldnorms = fieldnorms.value_or(o.indexed);
      return FieldType::bytes(o);
    }
    case K::kFacet: {
      static constexpr std::string_view fields[] = {"stored"};
      json::expect_object(r, "struct FacetOptions");
      json::StructReader s(r, fields);
      FacetOptions o;
      while (auto f = s.next()) o.stored = json::read_bool(r);
      s.require(0);
      return FieldType::facet(o);
    }
    case K::kJsonObject: {
      static constexpr std::string_view fields[] = {"stored", "indexing", "expand_dots_enabled"};
      json::expect_object(r, "struct JsonObjectOptions");
      json::StructReader s(r, fields);
      JsonObjectOptions o;
      while (auto f = s.next()) {
        if (*f == 0) o.stored = json::read_bool(r);
        if (*f == 1) o.indexing = read_indexing(r);
        if (*f == 2) o.expand_dots_enabled = json::read_bool(r);
      }
      s.require(0);
      s.require(2);
      return FieldType::json_object(std::move(o));
    }
    case K::kIpAddr: {
      static constexpr std::string_view fields[] = {"fast", "stored", "indexed", "fieldnorms"};
      json::expect_object(r, "struct IpAddrOptions");
      json::StructReader s(r, fields);
      IpAddrOptions o;
      while (auto f = s.next()) {
        if (*f == 0) o.fast = read_cardinality(r);
        if (*f == 1) o.stored = json::read_bool(r);
        if (*f == 2) o.indexed = json::read_bool(r);
        if (*f == 3) o.fieldnorms = json::read_bool(r);
      }
      s.require(1);
      s.require(2);
      s.require(3);
      return FieldType::ip_addr(o);
    }
  }
  QUORVA_PANIC("unknown field kind");
}

}  // namespace

json::Value Schema::to_json() const {
  json::Array a;
  for (const FieldEntry& e : inner_->fields) {
    json::Object o;
    o.push_back("name", e.name);
    o.push_back("type", std::string(e.field_type.kind_name()));
    o.push_back("options", options_json(e.field_type));
    a.push_back(std::move(o));
  }
  return a;
}

Schema Schema::read_json(json::Reader& r) {
  static constexpr std::string_view kinds[] = {"text", "u64",   "i64",   "f64",         "bool",
                                               "date", "facet", "bytes", "json_object", "ip_addr"};
  static constexpr FieldType::Kind kind_values[] = {
      FieldType::Kind::kText,  FieldType::Kind::kU64,   FieldType::Kind::kI64,   FieldType::Kind::kF64,
      FieldType::Kind::kBool,  FieldType::Kind::kDate,  FieldType::Kind::kFacet, FieldType::Kind::kBytes,
      FieldType::Kind::kJsonObject, FieldType::Kind::kIpAddr};
  static constexpr std::string_view fields[] = {"name", "type", "options"};
  json::expect_array(r, "a sequence");
  SchemaBuilder builder;
  while (r.next_element()) {
    json::expect_object(r, "struct FieldEntry");
    json::StructReader s(r, fields);
    std::string name;
    std::optional<FieldType::Kind> kind;
    std::optional<FieldType> type;
    std::optional<std::string_view> options_text;
    while (auto f = s.next()) {
      if (*f == 0) name = json::read_string(r);
      if (*f == 1) kind = read_enum(r, kinds, kind_values);
      if (*f == 2) {
        if (kind) {
          type = read_options(r, *kind);
        } else {
          options_text = r.skip_value();  // read once the type is known
        }
      }
    }
    s.require(0);
    s.require(1);
    s.require(2);
    if (!type) {
      json::Reader opts(*options_text, r.options());
      type = read_options(opts, *kind);
      opts.finish();
    }
    if (builder.contains(name)) r.fail_data("duplicate field name `" + name + "` in schema");
    builder.add_field(FieldEntry{std::move(name), std::move(*type)});
  }
  return builder.build();
}

}  // namespace quorva::lumivar
