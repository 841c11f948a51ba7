#include "file_storage/transactional_file_storage.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/component_refs/component_id_text.h"
#include "database/transaction.h"
#include "model/canonical_urls/canonical_urls.h"

namespace quorva::file_storage {

using model::file_storage::FileBatchKey;
using model::file_storage::FileBatchResult;
using model::file_storage::FileEntry;
using model::file_storage::FileStorageId;

runtime::Future<std::map<FileBatchKey, FileUrlResult>> TransactionalFileStorage::get_url_batch(
    database::Transaction& tx, common::components::ComponentId component,
    std::map<FileBatchKey, FileStorageId> batch) const {
  std::map<FileBatchKey, FileUrlResult> out;
  std::string origin = origin_.url;
  std::optional<errors::Error> urls_failed;
  try {
    auto urls = co_await model::canonical_urls::CanonicalUrlsModel(tx).get_canonical_urls();
    if (auto it = urls.find(common::http::RequestDestination::QuorvaCloud); it != urls.end()) {
      origin = it->second.value().url;
    }
  } catch (const errors::Error& e) {
    urls_failed = errors::Error(e).context("Fetching canonical urls failed");
  }
  if (urls_failed.has_value()) {
    for (const auto& [key, id] : batch) out.emplace(key, *urls_failed);
    co_return out;
  }
  const std::string suffix =
      component.is_root()
          ? std::string()
          : "?component=" + common::components::serialize_to_string(component).value_or("");
  const value::TableNamespace ns = component.is_root()
                                       ? value::TableNamespace::global()
                                       : value::TableNamespace::by_component(component);
  std::map<FileBatchKey, FileBatchResult> found =
      co_await model::file_storage::FileStorageModel(tx, ns).get_file_batch(std::move(batch));
  for (auto& [key, result] : found) {
    if (auto* e = std::get_if<errors::Error>(&result)) {
      out.emplace(key, std::move(*e));
      continue;
    }
    const auto& entry = std::get<std::optional<FileEntry>>(result);
    if (!entry.has_value()) {
      out.emplace(key, std::optional<std::string>());
      continue;
    }
    out.emplace(key,
                std::optional<std::string>(fmt::format(
                    "{}/api/storage/{}{}", origin, entry->value().storage_id.to_string(), suffix)));
  }
  co_return out;
}

}  // namespace quorva::file_storage
