#pragma once
// The full source of a deployed module (its text and source map), which lives in the zipped
// source package of the push that carried it, found from the module's metadata row.
//
// `UncachedModuleLoader` downloads and unpacks the module's whole package on every call and keeps
// nothing: it suits rare single-module uses such as evaluating the deployed auth configuration
// again after the environment variables or canonical URLs have changed.
#include <memory>
#include <optional>
#include <string>

#include "common/components/component_id.h"
#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "model/modules/modules.h"
#include "model/source_packages/types.h"
#include "storage/storage.h"
#include "sync_types/module_path.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::config {

struct FullModuleSource {
  modules::ModuleSource source;
  std::optional<std::string> source_map;
};
using FullModuleSourcePtr = std::shared_ptr<const FullModuleSource>;

class ModuleLoader {
 public:
  virtual ~ModuleLoader() = default;

  // The module of `module` out of its package `source_package`. Needs no transaction.
  virtual runtime::Future<FullModuleSourcePtr> get_module_with_metadata(
      std::shared_ptr<const common::document::ParsedDocument<modules::ModuleMetadata>> module,
      std::shared_ptr<const common::document::ParsedDocument<source_packages::SourcePackage>>
          source_package) = 0;

  // The module of `path` in `component`, or none when the component has no such module (the
  // storage is not touched then). The metadata and package rows are read in `tx` and join its
  // read set; the download does not. A system path asked for by an identity other than the
  // instance admin and the system is Forbidden ("SystemIdentityRequired"); a row naming a package
  // that has none fails with "Couldn't find source package".
  runtime::Future<std::optional<FullModuleSourcePtr>> get_module(
      database::Transaction& tx, common::components::ComponentId component,
      sync_types::CanonicalizedModulePath path);
};

class UncachedModuleLoader final : public ModuleLoader {
 public:
  explicit UncachedModuleLoader(storage::StoragePtr modules_storage)
      : modules_storage_(std::move(modules_storage)) {}

  // Downloads and unpacks the whole package; the module missing from it fails with "Missing
  // module source {}" (the metadata row's document id). Other download errors pass through.
  runtime::Future<FullModuleSourcePtr> get_module_with_metadata(
      std::shared_ptr<const common::document::ParsedDocument<modules::ModuleMetadata>> module,
      std::shared_ptr<const common::document::ParsedDocument<source_packages::SourcePackage>>
          source_package) override;

 private:
  storage::StoragePtr modules_storage_;
};

}  // namespace quorva::model::config
