#include "lumivar/schema/field_type.h"

namespace quorva::lumivar {

std::string_view type_debug_name(Type t) {
  switch (t) {
    case Type::kStr:
      return "Str";
    case Type::kU64:
      return "U64";
    case Type::kI64:
      return "I64";
    case Type::kF64:
      return "F64";
    case Type::kBool:
      return "Bool";
    case Type::kDate:
      return "Date";
    case Type::kFacet:
      return "Facet";
    case Type::kBytes:
      return "Bytes";
    case Type::kJson:
      return "Json";
    case Type::kIpAddr:
      return "IpAddr";
  }
  return "?";
}

std::optional<Type> type_from_code(uint8_t code) {
  switch (code) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'h':
    case 'b':
    case 'j':
    case 'p':
      return static_cast<Type>(code);
    default:
      return std::nullopt;
  }
}

std::string_view cardinality_name(Cardinality c) {
  return c == Cardinality::kSingleValue ? "SingleValue" : "MultiValues";
}

Type FieldType::value_type() const {
  switch (kind_) {
    case Kind::kText:
      return Type::kStr;
    case Kind::kU64:
      return Type::kU64;
    case Kind::kI64:
      return Type::kI64;
    case Kind::kF64:
      return Type::kF64;
    case Kind::kBool:
      return Type::kBool;
    case Kind::kDate:
      return Type::kDate;
    case Kind::kFacet:
      return Type::kFacet;
    case Kind::kBytes:
      return Type::kBytes;
    case Kind::kJsonObject:
      return Type::kJson;
    case Kind::kIpAddr:
      return Type::kIpAddr;
  }
  return Type::kStr;
}

std::string_view FieldType::kind_name() const {
  static constexpr std::string_view names[] = {"text", "u64",   "i64",   "f64",         "bool",
                                               "date", "facet", "bytes", "json_object", "ip_addr"};
  return names[static_cast<size_t>(kind_)];
}

bool FieldType::is_indexed() const {
  if (auto* t = text_options()) return t->indexing.has_value();
  if (auto* j = json_options()) return j->indexing.has_value();
  if (facet_options()) return true;
  if (auto* n = numeric_options()) return n->indexed;
  if (auto* d = date_options()) return d->indexed;
  if (auto* b = bytes_options()) return b->indexed;
  if (auto* i = ip_options()) return i->indexed;
  return false;
}

const TextFieldIndexing* FieldType::text_indexing() const {
  if (auto* t = text_options()) return t->indexing ? &*t->indexing : nullptr;
  if (auto* j = json_options()) return j->indexing ? &*j->indexing : nullptr;
  return nullptr;
}

IndexRecordOption FieldType::index_record_option() const {
  const TextFieldIndexing* i = text_indexing();
  return i ? i->record : IndexRecordOption::kBasic;
}

bool FieldType::has_fieldnorms() const {
  if (auto* t = text_options()) return t->indexing && t->indexing->fieldnorms;
  if (auto* n = numeric_options()) return n->indexed && n->fieldnorms;
  if (auto* d = date_options()) return d->indexed && d->fieldnorms;
  if (auto* b = bytes_options()) return b->indexed && b->fieldnorms;
  if (auto* i = ip_options()) return i->indexed && i->fieldnorms;
  return false;
}

bool FieldType::is_stored() const {
  return std::visit([](const auto& o) { return o.stored; }, options_);
}

std::optional<Cardinality> FieldType::fast_cardinality() const {
  if (auto* n = numeric_options()) return n->fast;
  if (auto* d = date_options()) return d->fast;
  if (auto* i = ip_options()) return i->fast;
  return std::nullopt;
}

}  // namespace quorva::lumivar
