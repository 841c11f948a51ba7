// The archive fetch time-out against our S3 test store with a delayed GET, in a process of its
// own (ctest sets ARCHIVE_FETCH_TIMEOUT_SECONDS=1): the caller gets "Timed out" and the counter
// moves; the job still running leaves nothing under the cache root, whether it succeeds later
// (its value is dropped and cleaned up) or fails later (its directory is removed).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "aws_s3/storage.h"
#include "aws_utils/testing/test_store.h"
#include "base/zip/zip_stream_writer.h"
#include "runtime/prod.h"
#include "search/archive/cache.h"
#include "search/archive/metrics.h"
#include "search/disk_index/upload.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search::archive {
namespace {
namespace archive_timeout_test {

namespace fs = std::filesystem;
using aws_utils::testing::TestStore;

std::shared_ptr<runtime::Executor> shared_executor() {
  static auto e = runtime::init_executor();
  return e;
}

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ArchiveFetchTimeout, TimedOutJobsLeaveNothing) {
  auto rt = runtime::ProdRuntime::make(shared_executor());
  const TestStore store = TestStore::from_env();
  const std::string bucket = aws_utils::testing::unique_bucket("archive-timeout");
  auto client = std::make_shared<aws_utils::S3Client>(store.client_config());
  auto s3 = std::make_shared<aws_s3::S3Storage>(rt, bucket, "search/", client);
  const fs::path root = fs::temp_directory_path() / ("quorva-timeout-" + bucket);
  fs::create_directories(root);
  runtime::BoundedThreadPool pool(rt, 10, 2, "general");
  {
    ArchiveCacheManager cache(root, 1 << 20, pool, 4, rt);
    zip::ZipStreamWriter w;
    std::string z;
    w.begin_entry("f", z);
    w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("content"), 7), z);
    w.end_entry(z);
    w.finish(z);
    const auto key = rt->block_on(
        "upload", disk_index::upload_single_file(std::make_shared<const std::string>(z), s3, "raw",
                                                 SearchFileType::FragmentedVectorSegment));
    const uint64_t before = ORVENDALE_ARCHIVE_CACHE_FETCH_TIMEOUT_TOTAL->value().get();
    const struct {
      const char* name;
      std::string fault;
    } cases[] = {
        {"succeeds later", R"("kind":"delay","ms":2500)"},
        {"fails later", R"("kind":"delay","ms":2500,"status":404,"code":"NoSuchKey")"},
    };
    uint64_t timeouts = 0;
    for (const auto& c : cases) {
      // Named by bucket: the store is shared with the other tests of the run.
      rt->block_on("faults", store.add_faults(R"([{"op":"GetObject","bucket":")" + bucket +
                                              R"(",)" + c.fault + "}]"));
      const auto start = std::chrono::steady_clock::now();
      std::string error;
      try {
        (void)rt->block_on("get", cache.get(s3, key, SearchFileType::Text, {}));
      } catch (const errors::Error& e) {
        error = e.chain();
      }
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_NE(error.find("Timed out"), std::string::npos) << c.name << ": " << error;
      EXPECT_LT(waited, std::chrono::milliseconds(2400)) << c.name;
      ++timeouts;
      EXPECT_EQ(ORVENDALE_ARCHIVE_CACHE_FETCH_TIMEOUT_TOTAL->value().get(), before + timeouts);
      // The job ends after the delay; then nothing of it stays under the root.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      for (int i = 0; i < 600 && entries(root) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(entries(root), 0u) << c.name;
    }
    // Without a fault the object is fetched and kept.
    const fs::path dir = rt->block_on("get", cache.get(s3, key, SearchFileType::Text, {})).path;
    EXPECT_TRUE(fs::exists(dir / "f"));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace archive_timeout_test
}  // namespace
}  // namespace quorva::search::archive
