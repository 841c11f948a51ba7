#pragma once
// `_canonical_urls`: at most one row per public entry point, holding the URL clients are to use
// for it. Read wherever the environment of deployment code is built (a recorded URL overrides
// the built-in value of QUORVA_CLOUD_URL or QUORVA_SITE_URL) and by upload-URL generation; changed
// by the dashboard's canonical-URL endpoints.
//
// Only the writer keeps one row per destination; the reader tolerates more and takes the most
// recently created. Rows are never updated in place: a changed URL is a new row.
#include <map>
#include <string>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/canonical_urls/types.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::canonical_urls {

struct CanonicalUrlsTable {
  using Metadata = CanonicalUrl;
  // "_canonical_urls".
  static value::TableName table_name();
  static std::vector<database::SystemIndex<CanonicalUrlsTable>> indexes() { return {}; }
};

using CanonicalUrlMap =
    std::map<RequestDestination, common::document::ParsedDocument<CanonicalUrl>>;

// Works inside the caller's transaction; nothing is visible to others until it commits. Every
// operation scans the whole table first (so the table joins the read set, and two transactions
// that both change canonical URLs conflict), and fails without writing when a row does not
// convert: "Failed to parse document id: {}" above the conversion error.
class CanonicalUrlsModel {
 public:
  explicit CanonicalUrlsModel(database::Transaction& tx) : tx_(tx) {}

  // Every row under its destination, oldest first, so a later row for the same destination
  // replaces an earlier one. Empty for an empty table.
  runtime::Future<CanonicalUrlMap> get_canonical_urls();

  // Writes nothing when the destination already has this exact URL; otherwise deletes the
  // destination's current row (if any) and inserts a new one.
  runtime::Future<void> set_canonical_url(RequestDestination destination, std::string url);

  // Deletes the destination's current row, if there is one.
  runtime::Future<void> unset_canonical_url(RequestDestination destination);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::canonical_urls
