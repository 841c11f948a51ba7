#pragma once
// How far an index's on-disk form has come, as the schema work of a push reports it.
#include <variant>

#include "common/bootstrap_model/index_config.h"

namespace quorva::application {

// Whether the index is still being built: the backfilling state of a database, text or vector
// index, staged or not.
inline bool is_backfilling(const common::bootstrap_model::IndexConfig& config) {
  namespace cb = common::bootstrap_model;
  namespace si = common::search_index;
  if (const auto* d = std::get_if<cb::IndexConfig::Database>(&config.v)) {
    return std::holds_alternative<cb::DatabaseIndexState::Backfilling>(d->on_disk_state.v);
  }
  if (const auto* t = std::get_if<cb::IndexConfig::Text>(&config.v)) {
    return std::holds_alternative<si::TextIndexState::Backfilling>(t->on_disk_state.v);
  }
  return std::holds_alternative<si::VectorIndexState::Backfilling>(
      std::get<cb::IndexConfig::Vector>(config.v).on_disk_state.v);
}

}  // namespace quorva::application
