#pragma once
// The in-process writer of snapshot archives: `export_inner` reads every active user table of
// every component at the export's snapshot (and, when asked, each component's stored files) and
// streams the archive into export storage while it is being written.
//
// Layout, in this order: README.md; per component (root first, then by id) its
// `{prefix}_tables/documents.jsonl`; every user table, smallest count first (stable in tablet
// order), as `{prefix}{table}/documents.jsonl` and `{prefix}{table}/generated_schema.jsonl`; with
// storage, per component `{prefix}_storage/documents.jsonl` and the files. `{prefix}` is
// `get_export_path_prefix` of the table's component. Tables whose namespace has no component are
// left out.
#include <memory>
#include <optional>
#include <string>

#include "common/components/component_path.h"
#include "exports/export_provider.h"

namespace quorva::exports {

// "" for the root; "_components/a/_components/b/" for b inside a.
std::string get_export_path_prefix(const common::components::ComponentPath& path);

runtime::Future<ExportResult> export_inner(ExportComponents components, bool include_storage,
                                           model::exports::ExportRequestor requestor,
                                           ProgressCallback progress);

// Stateless; never saves a resumption token and never resumes.
class InProcessExportProvider final : public ExportProvider {
 public:
  runtime::Future<ExportResult> run_export(ExportComponents components, bool include_storage,
                                           model::exports::ExportRequestor requestor,
                                           value::DeveloperDocumentId export_id,
                                           ProgressCallback progress,
                                           ResumptionCallback resumption) override;
  runtime::Future<std::optional<ExportResult>> resume_export(std::string instance_name,
                                                             json::Object token,
                                                             value::DeveloperDocumentId export_id,
                                                             ProgressCallback progress) override;
};

}  // namespace quorva::exports
