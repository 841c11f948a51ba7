// The in-place archive reader on the local directory store.
#include "storage/local.h"
#include "storage_zip_reader/tests/zip_reader_cases.h"

namespace quorva::storage_zip_reader::testing {

storage::StoragePtr make_store(const std::shared_ptr<runtime::ProdRuntime>& rt, const TempDir& dir) {
  return storage::LocalDirStorage::for_use_case(rt, dir.path() + "/store",
                                                storage::StorageUseCase::SnapshotImports);
}

}  // namespace quorva::storage_zip_reader::testing
