#pragma once
// Deployed modules: one row per module of a component in that component's `_modules` table.
//
// A row names the module's canonical path, the `_source_packages` row whose archive holds its
// source, where its functions run, what analysis found in it, and a SHA-256 digest of its source
// and source map. The source itself lives only in the archive.
//
// Stored row (`SerializedModuleMetadata`, a document value only): "path" (canonical text, ".js"
// required when read back), "sourcePackageId" (public id text), "environment" ("isolate" |
// "node"), "analyzeResult" (`SerializedAnalyzedModule` or null), "sha256" (standard base64 with
// padding). Conversion failures carry no error code: a row that cannot be read is an internal
// error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/functions/udf_type.h"
#include "database/system_query/system_table.h"
#include "model/modules/analyzed_module.h"
#include "model/source_packages/types.h"
#include "sync_types/module_path.h"
#include "sync_types/udf_path.h"
#include "value/field_name.h"
#include "value/record.h"
#include "value/sha256.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::model::modules {

// The text of one module: copied once when made, then only shared.
class ModuleSource {
 public:
  ModuleSource() : text_(empty()) {}
  explicit ModuleSource(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}
  explicit ModuleSource(const char* text) : ModuleSource(std::string_view(text)) {}
  // Takes the string over without copying it.
  explicit ModuleSource(std::string&& text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}

  std::string_view as_str() const { return *text_; }
  // The shared text itself, for holders that must keep it alive on another thread.
  const std::shared_ptr<const std::string>& shared() const { return text_; }
  const std::string& str() const { return *text_; }
  size_t size() const { return text_->size(); }
  // Whether both hold the very same text (not merely equal text).
  bool shares_text_with(const ModuleSource& o) const { return text_ == o.text_; }

  friend bool operator==(const ModuleSource& a, const ModuleSource& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  static const std::shared_ptr<const std::string>& empty() {
    static const auto e = std::make_shared<const std::string>();
    return e;
  }
  std::shared_ptr<const std::string> text_;
};

// SHA-256 of the source's bytes followed directly by the source map's (nothing between, no
// lengths). The function runner's code and source-map caches key their entries by it.
value::Sha256Digest hash_module_source(const ModuleSource& source,
                                       std::optional<std::string_view> source_map);

struct SerializedModuleMetadata {
  std::string path;
  std::string source_package_id;
  std::string environment;
  std::optional<SerializedAnalyzedModule> analyze_result;
  std::string sha256;
  static constexpr std::string_view kRecordName = "SerializedModuleMetadata";
  static constexpr auto record_fields() {
    using S = SerializedModuleMetadata;
    return std::tuple(
        value::field("path", &S::path), value::field("sourcePackageId", &S::source_package_id),
        value::field("environment", &S::environment),
        value::field("analyzeResult", &S::analyze_result), value::field("sha256", &S::sha256));
  }
};

struct ModuleMetadata {
  sync_types::CanonicalizedModulePath path;
  source_packages::SourcePackageId source_package_id;
  common::functions::ModuleEnvironment environment;
  std::optional<AnalyzedModule> analyze_result;
  value::Sha256Digest sha256;

  using Serialized = SerializedModuleMetadata;
  // Checks, in order: the path, its ".js" extension, the package id, the environment, the
  // analysis result, the digest.
  static ModuleMetadata from_serialized(SerializedModuleMetadata s);
  SerializedModuleMetadata to_serialized() const;
  // The stored object (fails only on the analysis result's conversion or the value limits).
  value::QuorvaObject to_object() const;

  // Whether a push may leave the row alone: the same path flags and path, analysis, environment
  // and digest; the source package is not compared.
  bool matches_module_contents(const ModuleMetadata& other) const;

  // The analysis of the function `path` names: none for a dependency module (which has no
  // analysis) or when no function has that name (byte for byte); fails with "Expected analyze
  // result for {}" when this non-dependency row has no analysis.
  std::optional<AnalyzedFunction> find_analyzed_function(
      const sync_types::CanonicalizedUdfPath& path) const;
};

struct ModulesTable;

// "path".
const value::FieldPath& PATH_FIELD();
// `by_path` over PATH_FIELD.
const database::SystemIndex<ModulesTable>& MODULE_INDEX_BY_PATH();
// "http.js": the module whose analysis supplies a component's HTTP routes.
const sync_types::CanonicalizedModulePath& HTTP_MODULE_PATH();

// `_modules`: one index of its own, `by_path`. Per component; served from memory.
struct ModulesTable {
  using Metadata = ModuleMetadata;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ModulesTable>> indexes();
};

}  // namespace quorva::model::modules
