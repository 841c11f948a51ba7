#pragma once
// The request enumerations of the Fivetran destination endpoints that the streaming import
// model acts on. (The request bodies and their JSON forms come with the endpoints.)
#include <cstdint>
#include <string_view>

namespace quorva::fivetran_destination {

// What to do with one row of a batch: "Upsert", "Update", "HardDelete".
enum class BatchWriteOperation : uint8_t { Upsert, Update, HardDelete };
std::string_view to_string(BatchWriteOperation op) noexcept;

// How a truncation removes rows: "SoftDelete", "HardDelete".
enum class DeleteType : uint8_t { SoftDelete, HardDelete };
std::string_view to_string(DeleteType type) noexcept;

}  // namespace quorva::fivetran_destination
