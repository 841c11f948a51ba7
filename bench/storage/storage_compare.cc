// Writes MEGABYTES MiB in 1 MiB chunks into a fresh object of a local directory store under DIR
// (start_upload, try_write_parallel_and_hash, complete: the road of a user file upload), and the
// same chunks through a loop of OpenSSL SHA-256, write and fsync into one file in the same
// directory. Each is run RUNS times; the best rate of each is printed as
//   ours <MB/s> limit <MB/s>
//   bench_storage_compare DIR [MEGABYTES] [RUNS]
// BENCH_ONLY=ours or BENCH_ONLY=limit runs one side (for profiles); BENCH_PHASES=1 prints the
// time of our stream and of our completion (last part and fsync) per run.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/prod.h"
#include "storage/buffered_upload.h"
#include "storage/local.h"

namespace {

using namespace quorva;
constexpr size_t kChunk = 1024 * 1024;

// The same few chunks over and over, each a shared buffer (no copy per chunk).
class ChunkStream final : public storage::ByteStream {
 public:
  ChunkStream(const std::vector<storage::Bytes>& chunks, size_t count)
      : chunks_(chunks), count_(count) {}
  runtime::Future<std::optional<storage::StreamItem>> next() override {
    if (sent_ == count_) co_return std::nullopt;
    co_return storage::StreamItem(chunks_[sent_++ % chunks_.size()]);
  }

 private:
  const std::vector<storage::Bytes>& chunks_;
  size_t count_;
  size_t sent_ = 0;
};

runtime::Future<void> ours(std::shared_ptr<storage::LocalDirStorage> store,
                           const std::vector<storage::Bytes>& chunks, size_t count) {
  storage::BufferedUpload up = co_await store->start_upload();
  ChunkStream stream(chunks, count);
  const auto t0 = std::chrono::steady_clock::now();
  auto measured = co_await storage::try_write_parallel_and_hash(up, stream);
  (void)measured;
  const auto t1 = std::chrono::steady_clock::now();
  storage::ObjectKey key = co_await up.complete();
  const auto t2 = std::chrono::steady_clock::now();
  if (std::getenv("BENCH_PHASES") != nullptr) {
    std::fprintf(stderr, "  stream %.3f s, complete %.3f s\n",
                 std::chrono::duration<double>(t1 - t0).count(),
                 std::chrono::duration<double>(t2 - t1).count());
  }
  co_await store->delete_object(key);
}

void limit(const std::string& path, const std::vector<storage::Bytes>& chunks, size_t count) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (size_t i = 0; i < count; ++i) {
    const storage::Bytes& c = chunks[i % chunks.size()];
    EVP_DigestUpdate(ctx, c.data(), c.size());
    size_t done = 0;
    while (done < c.size()) {
      const ssize_t n = ::write(fd, c.data() + done, c.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
  ::unlink(path.c_str());
}

template <typename F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [MEGABYTES] [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 512;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 3;

  std::vector<storage::Bytes> chunks;
  uint32_t x = 7;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> c(kChunk);
    for (auto& b : c) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 24);
    }
    chunks.emplace_back(std::move(c));
  }

  auto executor = runtime::init_executor();
  double best_ours = 1e30;
  double best_limit = 1e30;
  {
    auto rt = runtime::ProdRuntime::make(executor);
    auto store = storage::LocalDirStorage::for_use_case(rt, dir, storage::StorageUseCase::Files);
    for (int r = 0; r < runs; ++r) {
      const char* only = std::getenv("BENCH_ONLY");  // "ours" or "limit": profile one side
      const bool run_ours = only == nullptr || std::string(only) == "ours";
      const bool run_limit = only == nullptr || std::string(only) == "limit";
      const double o =
          run_ours ? seconds_of([&] { rt->block_on("bench", ours(store, chunks, megabytes)); })
                   : 1e30;
      const double l =
          run_limit ? seconds_of([&] { limit(dir + "/hash-write.out", chunks, megabytes); }) : 1e30;
      std::fprintf(stderr, "run %d: ours %.3f s, hash+write %.3f s\n", r, o, l);
      best_ours = std::min(best_ours, o);
      best_limit = std::min(best_limit, l);
    }
  }
  executor->shutdown();
  const double mb = static_cast<double>(megabytes) * kChunk / 1e6;
  std::printf("ours %.1f limit %.1f\n", mb / best_ours, mb / best_limit);
  return 0;
}
