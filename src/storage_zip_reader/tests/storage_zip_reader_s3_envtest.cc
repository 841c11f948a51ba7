// The in-place archive reader on our loopback S3 store (the `s3_store` ctest fixture).
#include "aws_s3/tests/s3_test_util.h"
#include "storage_zip_reader/tests/zip_reader_cases.h"

namespace quorva::storage_zip_reader::testing {

const auto* const kS3Environment =
    ::testing::AddGlobalTestEnvironment(new aws_s3::testing::S3StoreEnvironment);

storage::StoragePtr make_store(const std::shared_ptr<runtime::ProdRuntime>& rt, const TempDir&) {
  return aws_s3::testing::open_store(rt);
}

}  // namespace quorva::storage_zip_reader::testing

// The storage case table comes in with the S3 test helpers; it runs in the S3 store's own tests.
namespace quorva::storage::testing {
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StorageCaseTable);
}  // namespace quorva::storage::testing
