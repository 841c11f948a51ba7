#include "common/types/index_name.h"

#include <fmt/format.h>

#include "common/components/name_rules.h"
#include "common/components/text_forms.h"
#include "errors/error_chain.h"

namespace quorva::common::types {

IndexDescriptor IndexDescriptor::try_from(std::string text) {
  try {
    components::check_valid_identifier(text);
  } catch (errors::Error& e) {
    throw std::move(e).context(index_validation_error::invalid_index_name_metadata(text));
  }
  return IndexDescriptor(std::move(text));
}

IndexDescriptor IndexDescriptor::by_id() { return IndexDescriptor(std::string("by_id")); }

IndexDescriptor IndexDescriptor::by_creation_time() {
  return IndexDescriptor(std::string("by_creation_time"));
}

bool IndexDescriptor::is_reserved_text(std::string_view text) noexcept {
  if (text == "by_id" || text == "by_creation_time") return true;
  return !text.empty() && text.front() == '_';
}

std::string IndexDescriptor::debug_string() const { return components::quote_text(as_str()); }

namespace detail {

void check_descriptor_identifier(std::string_view text) {
  components::check_valid_identifier(text);
}

void throw_not_reserved(std::string_view descriptor) {
  throw errors::Error(fmt::format("Index descriptor is not reserved: {}", descriptor));
}

std::string index_name_text(std::string_view table, std::string_view descriptor) {
  std::string out;
  out.reserve(table.size() + 1 + descriptor.size());
  out += table;
  out += '.';
  out += descriptor;
  return out;
}

IndexName parse_index_name(std::string_view text) {
  // Pieces are cut at every "."; a trailing "." leaves an empty last piece.
  size_t first_dot = text.find('.');
  std::string_view table_text = text.substr(0, first_dot);
  value::TableName table = [&] {
    try {
      return value::TableName::from_str(table_text);
    } catch (errors::Error& e) {
      throw std::move(e).context(index_validation_error::invalid_table_name_metadata(table_text));
    }
  }();
  if (first_dot == std::string_view::npos) {
    throw index_validation_error::not_enough_name_components(text);
  }
  std::string_view rest = text.substr(first_dot + 1);
  size_t second_dot = rest.find('.');
  IndexDescriptor descriptor = IndexDescriptor::try_from(rest.substr(0, second_dot));
  if (second_dot != std::string_view::npos) {
    throw index_validation_error::too_many_name_components(text);
  }
  return IndexName(std::move(table), std::move(descriptor));
}

}  // namespace detail

std::string debug_pair(const TabletIndexName& name, sync_types::Timestamp ts) {
  return "(" + name.to_string() + ", " + ts.debug_string() + ")";
}

std::string debug_pair(const TabletIndexName& name, const IndexedFields& fields) {
  return "(" + name.to_string() + ", " + fields.debug_string() + ")";
}

PersistenceIndexId PersistenceIndexId::try_from(uint32_t value) {
  if (value == 0) throw errors::Error("persistence index IDs must be nonzero");
  return PersistenceIndexId(value);
}

std::string DatabaseIndexValue::debug_string() const {
  if (!id_) return "Deleted";
  return "NonClustered(" + id_->debug_string() + ")";
}

const TabletIndexName* StableIndexName::tablet_index_name() const noexcept {
  if (const auto* p = std::get_if<Physical>(&v_)) return &p->name;
  if (const auto* v = std::get_if<Virtual>(&v_)) return &v->tablet_name;
  return nullptr;
}

std::string StableIndexName::debug_string() const {
  if (const auto* p = std::get_if<Physical>(&v_)) return "Physical(" + p->name.to_string() + ")";
  if (const auto* v = std::get_if<Virtual>(&v_)) {
    return "Virtual(" + v->name.to_string() + ", " + v->tablet_name.to_string() + ")";
  }
  return "Missing(" + std::get<Missing>(v_).name.to_string() + ")";
}

}  // namespace quorva::common::types
