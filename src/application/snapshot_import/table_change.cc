#include "application/snapshot_import/table_change.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorva::application::snapshot_import {

std::vector<std::string> render_table_changes(const TableChanges& changes) {
  std::vector<std::array<std::string, 3>> rows;
  rows.push_back({"table", "create", "delete"});
  for (const auto& [key, change] : changes) {
    rows.push_back({key.second.to_string(), format_with_commas(change.rows_to_write),
                    fmt::format("{} of {}{}", format_with_commas(change.rows_to_delete),
                                format_with_commas(change.existing_rows), change.unit_suffix)});
  }
  std::array<size_t, 3> width{};
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) width[c] = std::max(width[c], row[c].size());
  }
  auto line = [&](const std::array<std::string, 3>& row) {
    std::string out;
    for (size_t c = 0; c < 3; ++c) {
      if (c > 0) out += " | ";
      out += row[c];
      out.append(width[c] - row[c].size(), ' ');
    }
    out += " |";
    return out;
  };
  std::vector<std::string> out;
  out.push_back(line(rows[0]));
  out.push_back(std::string(width[0] + width[1] + width[2] + 8, '-'));
  for (size_t r = 1; r < rows.size(); ++r) out.push_back(line(rows[r]));
  return out;
}

std::vector<std::string> messages_to_confirm_replace(const TableChanges& changes) {
  std::vector<std::string> out;
  for (auto it = changes.begin(); it != changes.end();) {
    const common::components::ComponentPath& path = it->first.first;
    TableChanges run;
    while (it != changes.end() && it->first.first == path) {
      run.insert(*it);
      ++it;
    }
    if (!path.is_root()) out.push_back("\nComponent " + path.to_string());
    for (std::string& l : render_table_changes(run)) out.push_back(std::move(l));
  }
  return out;
}

std::string message_to_confirm(const TableChanges& changes) {
  std::vector<std::string> lines;
  std::vector<std::string> summary = messages_to_confirm_replace(changes);
  if (!summary.empty()) {
    lines.push_back("Import change summary:");
    for (std::string& l : summary) lines.push_back(std::move(l));
  }
  lines.push_back(
      "Once the import has started, it will run in the background.\nInterrupting `npx quorva "
      "import` will not cancel it.");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace quorva::application::snapshot_import
