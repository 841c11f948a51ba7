// A child process upserts, flushes and writes on until it is killed; reopening the segment must
// find every point of the last flush it reported, with its vectors and payload.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "vector_engine/segment/segment_constructor/segment_constructor.h"
#include "vector_engine/segment/tests/test_util.h"

namespace quorva::segment {
namespace {
namespace crash_test {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uint64_t kBatch = 200;

SegmentConfig config_for(VectorStorageType type, PayloadStorageType payload) {
  SegmentConfig c;
  VectorDataConfig v;
  v.size = 4;
  v.distance = Distance::kEuclid;
  v.storage_type = type;
  c.vector_data[""] = v;
  VectorDataConfig w = v;
  w.storage_type = VectorStorageType::kMemory;
  c.vector_data["second"] = w;
  c.payload_storage_type = payload;
  return c;
}

DenseVector vector_of(uint64_t id) { return {float(id), float(id % 7), 1.0f, -float(id)}; }

[[noreturn]] void run_child(const fs::path& parent, const SegmentConfig& config, int report_fd) {
  auto segment = build_segment(parent, config, true);
  const std::string name = segment->segment_path().filename().string();
  if (::write(report_fd, name.data(), 36) != 36) _exit(2);
  for (uint64_t round = 0;; ++round) {
    for (uint64_t i = round * kBatch; i < (round + 1) * kBatch; ++i) {
      NamedVectors v;
      v.insert("", CowVector(Vector(vector_of(i))));
      v.insert("second", CowVector(Vector(vector_of(i + 1))));
      segment->upsert_point(i + 1, i, std::move(v));
      Payload p;
      p.push_back("id", i);
      segment->set_payload(i + 1, i, p, nullptr);
      // Rewrites and deletes of earlier points keep the older records moving.
      if (i >= 10 && i % 10 == 0) segment->delete_point(i + 1, i - 10);
    }
    segment->flush(true);
    const uint64_t flushed = (round + 1) * kBatch;
    if (::write(report_fd, &flushed, sizeof flushed) != sizeof flushed) _exit(2);
  }
}

// The child: run only when the parent starts this executable again (a forked copy of a process
// whose database threads are running would wait for threads it does not have).
TEST(SegmentCrash, DISABLED_Child) {
  const char* dir = std::getenv("QUORVA_CRASH_DIR");
  const char* kind = std::getenv("QUORVA_CRASH_KIND");
  const char* fd = std::getenv("QUORVA_CRASH_FD");
  ASSERT_TRUE(dir && kind && fd);
  const bool chunked = std::string(kind) == "chunked";
  run_child(dir,
            config_for(chunked ? VectorStorageType::kChunkedMmap : VectorStorageType::kMemory,
                       chunked ? PayloadStorageType::kOnDisk : PayloadStorageType::kInMemory),
            std::atoi(fd));
}

extern "C" char** environ;

TEST(SegmentCrash, ReopeningFindsEveryFlushedPoint) {
  for (auto [type, payload] :
       {std::pair{VectorStorageType::kChunkedMmap, PayloadStorageType::kOnDisk},
        std::pair{VectorStorageType::kMemory, PayloadStorageType::kInMemory}}) {
    TempDir dir;
    (void)payload;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::setenv("QUORVA_CRASH_DIR", dir.path().c_str(), 1);
    ::setenv("QUORVA_CRASH_KIND", type == VectorStorageType::kChunkedMmap ? "chunked" : "memory",
             1);
    ::setenv("QUORVA_CRASH_FD", std::to_string(fds[1]).c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SegmentCrash.DISABLED_Child";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char name[36];
    ASSERT_EQ(::read(fds[0], name, 36), 36);
    // Let it flush a few times, then kill it at a moment of its own choosing.
    std::mt19937 gen(static_cast<unsigned>(type) * 7 + 3);
    const int reports = 3 + static_cast<int>(gen() % 3);
    uint64_t last = 0;
    for (int i = 0; i < reports; ++i)
      ASSERT_EQ(::read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    ::usleep(1000 * (gen() % 20));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A report that arrived before the kill counts too.
    uint64_t more;
    while (::read(fds[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more)) last = more;
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    StopFlag stop{false};
    auto segment = load_segment(dir.path() / std::string(name, 36), stop);
    ASSERT_TRUE(segment);
    EXPECT_GE(segment->version().value_or(0), last);
    auto tracker = segment->id_tracker()->borrow();
    for (uint64_t id = 0; id < last; ++id) {
      // Point j was deleted with point j + 10 when j is a multiple of 10.
      const bool deleted = id % 10 == 0 && id + 10 < last;
      const auto offset = (*tracker)->internal_id(id);
      if (deleted) {
        EXPECT_FALSE(offset) << id;
        continue;
      }
      // Deleted after the last reported flush: a later flush may have been under way.
      if (id % 10 == 0 && !offset) continue;
      ASSERT_TRUE(offset) << "point " << id << " of the flush at " << last;
      auto v = segment->vector_data().at("").vector_storage->borrow()->get_dense(*offset);
      EXPECT_EQ(DenseVector(v.begin(), v.end()), vector_of(id));
      auto w = segment->vector_data().at("second").vector_storage->borrow()->get_dense(*offset);
      EXPECT_EQ(DenseVector(w.begin(), w.end()), vector_of(id + 1));
      const Payload p = (*segment->payload_index()->borrow())->payload(*offset);
      // A deletion after the last flush removed the payload at once (deletes are logged by the
      // database), while the dropped id waits for the next flush: the point comes back without
      // its payload, and replaying the caller's operations from the flushed version deletes it.
      if (id % 10 == 0 && p.empty()) continue;
      ASSERT_EQ(p.size(), 1u) << id;
      EXPECT_EQ(p[0].value.as_number().as_u64(), id);
    }
  }
}

}  // namespace crash_test
}  // namespace
}  // namespace quorva::segment
