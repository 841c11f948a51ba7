#pragma once
// The summary an operator reads before confirming an import: per table, the documents the file
// writes and the existing documents it deletes, laid out as a table per component.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exports/zip_upload.h"
#include "common/components/component_path.h"
#include "value/table_name.h"

namespace quorva::application::snapshot_import {

struct TableChange {
  // " files" for the file-storage table, else empty.
  std::string_view unit_suffix;
  uint64_t rows_to_write = 0;
  uint64_t rows_to_delete = 0;
  uint64_t existing_rows = 0;
  bool is_missing_id_field = false;
};

using TableChanges =
    std::map<std::pair<common::components::ComponentPath, value::TableName>, TableChange>;

// 1234567 -> "1,234,567".
using ::quorva::exports::format_with_commas;

// The header line, a rule of hyphens as long as a row line, then one line per entry: cells
// left-aligned to their column's width, joined by " | " and closed by " |".
std::vector<std::string> render_table_changes(const TableChanges& changes);

// The whole summary, component by component in key order: a child component's run is headed by
// "\nComponent {path}".
std::vector<std::string> messages_to_confirm_replace(const TableChanges& changes);

// The message stored for confirmation: "Import change summary:" and the summary lines when there
// are any, then the note that the import runs in the background; joined with "\n".
std::string message_to_confirm(const TableChanges& changes);

}  // namespace quorva::application::snapshot_import
