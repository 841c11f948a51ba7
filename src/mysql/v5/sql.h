#pragma once
// The statements of the MySQL persistence, written once as templates: "@db_name" before every
// table name, "?" for each parameter. Multi-row statements are prebuilt per row count and layout.
// Every statement of the multitenant layout filters or fills `instance_name`.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/interval/interval.h"

namespace quorva::mysql::v5::sql {

inline constexpr size_t kTableCount = 5;

std::string_view init_sql(bool multitenant);
inline constexpr std::string_view kGetTableCount =
    "\n    SELECT COUNT(1) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ?;\n";
std::string_view init_lease(bool multitenant);
std::string_view check_is_fresh(bool multitenant);
std::string_view check_read_only(bool multitenant);
std::string_view acquire_lease(bool multitenant);
std::string_view lease_precondition(bool multitenant);
std::string_view write_persistence_global(bool multitenant);
std::string_view get_persistence_global(bool multitenant);
std::string_view has_index_entries(bool multitenant);
inline constexpr std::string_view kTableSizeStats =
    "\nSELECT table_name, data_length, index_length, table_rows\nFROM information_schema.tables\n"
    "WHERE table_schema = ?\n";

// The multi-row writes (cached per row count and layout).
const std::string& insert_document_chunk(size_t n, bool multitenant);
const std::string& insert_overwrite_document_chunk(size_t n, bool multitenant);
const std::string& insert_index_chunk(size_t n, bool multitenant);
const std::string& insert_overwrite_index_chunk(size_t n, bool multitenant);

// Index reads.
enum class BoundType { Unbounded, Included, Excluded };
const std::string& index_range_query(BoundType lower, BoundType upper,
                                     common::interval::Order order, bool multitenant);
std::string_view index_point_query(bool multitenant);

// Document-log reads.
const std::string& load_docs(common::interval::Order order, bool multitenant, bool table_filter,
                             bool with_prev);
const std::string& prev_rev_chunk(size_t n, bool multitenant);
const std::string& exact_rev_chunk(size_t n, bool multitenant);

// Retention deletes.
const std::string& delete_index_chunk(size_t n, bool multitenant);
const std::string& delete_document_chunk(size_t n, bool multitenant);
std::string_view delete_tablet_chunk(bool multitenant);

}  // namespace quorva::mysql::v5::sql
