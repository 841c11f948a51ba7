#pragma once
// The request types of the Fivetran destination endpoints that the streaming import model and
// the facade act on. (Their JSON forms are read with the endpoints.)
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "value/value.h"

namespace quorva::fivetran_destination {

// What to do with one row of a batch: "Upsert", "Update", "HardDelete".
enum class BatchWriteOperation : uint8_t { Upsert, Update, HardDelete };
std::string_view to_string(BatchWriteOperation op) noexcept;
inline constexpr std::array<std::string_view, 3> kBatchWriteOperationNames = {"Upsert", "Update",
                                                                             "HardDelete"};

// How a truncation removes rows: "SoftDelete", "HardDelete".
enum class DeleteType : uint8_t { SoftDelete, HardDelete };
std::string_view to_string(DeleteType type) noexcept;
inline constexpr std::array<std::string_view, 2> kDeleteTypeNames = {"SoftDelete", "HardDelete"};

// One row operation of a batch. The table is kept as given and parsed when the row is applied.
struct BatchWriteRow {
  std::string table;
  BatchWriteOperation operation = BatchWriteOperation::Upsert;
  value::QuorvaObject row;
};

}  // namespace quorva::fivetran_destination
