#pragma once
// The deployment's user file storage as transactions see it: the public URLs of stored files.
//
// A file is served at "{origin}/api/storage/{uuid}", followed by "?component={id}" for a file of
// a child component. The origin is the URL recorded for the API in `_canonical_urls`
// (`quorvaCloud`) when there is one, else the origin the storage was created with.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/components/component_id.h"
#include "common/runtime/runtime.h"
#include "errors/error_chain.h"
#include "model/file_storage/file_storage.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::file_storage {

// The origin under which clients reach the deployment's API, e.g. "http://127.0.0.1:3210".
struct QuorvaOrigin {
  std::string url;
};

// One key's public URL, none when the component has no such file, or that key's error.
using FileUrlResult = std::variant<std::optional<std::string>, errors::Error>;

class TransactionalFileStorage {
 public:
  explicit TransactionalFileStorage(QuorvaOrigin origin) : origin_(std::move(origin)) {}

  const QuorvaOrigin& quorva_origin() const noexcept { return origin_; }

  // The URL of each file of `component` in the batch. When the canonical URLs cannot be read,
  // every key gets that error under "Fetching canonical urls failed" and no file is looked up.
  runtime::Future<std::map<model::file_storage::FileBatchKey, FileUrlResult>> get_url_batch(
      database::Transaction& tx, common::components::ComponentId component,
      std::map<model::file_storage::FileBatchKey, model::file_storage::FileStorageId> batch) const;

 private:
  QuorvaOrigin origin_;
};

}  // namespace quorva::file_storage
