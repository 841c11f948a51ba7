// Uploads one object of MEGABYTES MiB in 1 MiB chunks through `S3Storage::start_upload` (the
// buffered multipart upload: 5, 10, 20, ... MiB parts, up to 8 in flight) into the bucket
// `S3_STORAGE_FILES_BUCKET` of the store the environment names (S3_ENDPOINT_URL, AWS_REGION,
// the keys, AWS_S3_FORCE_PATH_STYLE), RUNS times, deleting each object after its run, and prints
// the best rate: "s3-upload <MB/s>".
//
//   bench_storage_s3_upload <megabytes> <runs>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aws_s3/storage.h"
#include "aws_utils/config.h"
#include "runtime/prod.h"
#include "storage/buffered_upload.h"

namespace quorva {
namespace {

// The same 1 MiB buffer, shared (not copied) by every chunk.
class RepeatStream final : public storage::ByteStream {
 public:
  RepeatStream(storage::Bytes chunk, size_t count) : chunk_(std::move(chunk)), left_(count) {}
  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (left_ == 0) co_return std::nullopt;
    --left_;
    co_return storage::StreamItem(chunk_.shallow_copy());
  }

 private:
  storage::Bytes chunk_;
  size_t left_;
};

runtime::Future<double> one_run(std::shared_ptr<aws_s3::S3Storage> store, storage::Bytes chunk,
                                size_t megabytes) {
  const auto start = std::chrono::steady_clock::now();
  storage::BufferedUpload upload = co_await store->start_upload();
  RepeatStream stream(std::move(chunk), megabytes);
  co_await storage::write_parallel(upload, stream);
  storage::ObjectKey key = co_await upload.complete();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_await store->delete_object(key);
  co_return static_cast<double>(megabytes) * 1048576.0 / 1e6 / seconds;
}

runtime::Future<double> bench(runtime::RuntimePtr rt, size_t megabytes, int runs) {
  std::string bucket = aws_utils::s3_bucket_name(storage::StorageUseCase::Files);
  std::string prefix = "bench-" + runtime::format_uuid(rt->new_uuid_v4()) + "/";
  std::shared_ptr<aws_s3::S3Storage> store =
      co_await aws_s3::S3Storage::new_with_prefix(std::move(bucket), std::move(prefix), rt);
  std::string bytes(1048576, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const storage::Bytes chunk(std::move(bytes));
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const double rate = co_await one_run(store, chunk.shallow_copy(), megabytes);
    if (rate > best) best = rate;
  }
  co_return best;
}

}  // namespace
}  // namespace quorva

int main(int argc, char** argv) {
  using namespace quorva;
  const size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  auto executor = runtime::init_executor();
  auto rt = runtime::ProdRuntime::make(executor);
  try {
    const double best = rt->block_on("bench", bench(rt, megabytes, runs));
    std::printf("s3-upload %.1f\n", best);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_storage_s3_upload: %s\n", e.what());
    executor->shutdown();
    return 1;
  }
  executor->shutdown();
  return 0;
}
