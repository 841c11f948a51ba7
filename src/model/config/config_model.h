#pragma once
// `ConfigModel`: the root component's deployed configuration as the push tool reads it back,
// inside a transaction its caller lends it: the configuration record, the application modules
// (system modules left out) and the stored function configuration.
//
// The configuration record starts as the default one (no stored functions folder is read). The
// stored auth providers become its providers only when no application module is the auth
// configuration module ("auth.config.js"): a push with that module derives them from it.
#include <memory>
#include <optional>
#include <vector>

#include "common/runtime/runtime.h"
#include "model/config/config_metadata.h"
#include "model/config/module_config.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "storage/storage.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::config {

struct ConfigWithModuleSource {
  ConfigMetadata config;
  // In canonical path order.
  std::vector<ModuleConfig> modules;
  std::optional<UdfConfig> udf_config;
};

struct ConfigWithModuleMetadata {
  ConfigMetadata config;
  // In the order read.
  std::vector<modules::ModuleMetadataPtr> modules;
  std::optional<UdfConfig> udf_config;
};

class ConfigModel {
 public:
  explicit ConfigModel(database::Transaction& tx) : tx_(tx) {}

  // Refuses identities other than the instance admin and the system (Forbidden
  // "SystemIdentityRequired", "Operation get_config not permitted") before reading. With
  // application modules, the latest source package is downloaded from `modules_storage` and
  // each module takes its source and map from the entry of its path; internal errors: "No source
  // package for existing modules", "Module source does not exist", "Duplicate application module
  // at {}".
  runtime::Future<ConfigWithModuleSource> get_with_module_source(
      storage::StoragePtr modules_storage);
  // The same identity check and record, the module rows without their sources.
  runtime::Future<ConfigWithModuleMetadata> get_with_module_metadata();

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::config
