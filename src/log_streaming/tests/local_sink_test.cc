// The local file sink: one compact JSON line per event, appended to a file made 0600; failed
// inputs are retried after a backoff, resuming after the last whole line so nothing is written
// twice; an event that cannot be rendered is skipped; the task stops when its queue closes.
#include "log_streaming/sinks/local_sink.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log/log.h"
#include "log_streaming/log_manager.h"
#include "runtime/testing.h"

namespace quorva::log_streaming {
namespace {
namespace local_sink_test {

using events::log_streaming::CustomAudit;
namespace fs = std::filesystem;

LogEventPtr audit(int64_t n, uint64_t secs = 1) {
  return std::make_shared<const LogEvent>(
      LogEvent{runtime::UnixTimestamp::from_secs(secs), CustomAudit{json::Value(n)}});
}
// A time whose milliseconds do not fit 64 bits: its JSON form cannot be built.
LogEventPtr unrenderable() { return audit(-1, UINT64_MAX / 1000 + 1); }

std::string line_of(int64_t n) {
  return json::to_string(json::Value(audit(n)->to_json_map(LogEventFormatVersion::V2))) + "\n";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LocalSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorva-local-sink-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name = "logs.jsonl") const { return (dir_ / name).string(); }
  LocalSink sink(const std::string& p) {
    auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(1);
    return LocalSink(rt_, p, std::move(rx));
  }

  fs::path dir_;
  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
};

TEST_F(LocalSinkTest, AppendsOneLinePerEventToAPrivateFile) {
  LocalSink s = sink(path());
  log::CapturedLogs logs;
  s.process_events({audit(1), audit(2), audit(3)});
  EXPECT_EQ(read_file(path()), line_of(1) + line_of(2) + line_of(3));
  EXPECT_EQ(line_of(1), R"({"timestamp":1000,"topic":"custom_audit","body":1})" "\n")
      << "the version 2 form of a custom audit event";
  EXPECT_TRUE(logs.contains(log::Level::debug,
                            "Wrote 3 events to file: \"" + path() + "\""));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new input appends; an empty one still creates, syncs and logs.
  s.begin_input();
  s.process_events({audit(4)});
  EXPECT_EQ(read_file(path()), line_of(1) + line_of(2) + line_of(3) + line_of(4));
  fs::remove(path());
  s.begin_input();
  s.process_events({});
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_EQ(read_file(path()), "");
  EXPECT_TRUE(logs.contains("Wrote 0 events to file: "));
}

TEST_F(LocalSinkTest, AnExistingFileKeepsItsContentAndMode) {
  {
    std::ofstream out(path());
    out << "earlier\n";
  }
  ::chmod(path().c_str(), 0640);
  LocalSink s = sink(path());
  s.process_events({audit(7)});
  EXPECT_EQ(read_file(path()), "earlier\n" + line_of(7));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LocalSinkTest, AnUnrenderableEventIsSkippedAndLogged) {
  LocalSink s = sink(path());
  log::CapturedLogs logs;
  s.process_events({audit(1), unrenderable(), audit(3)});
  EXPECT_EQ(read_file(path()), line_of(1) + line_of(3));
  EXPECT_TRUE(logs.contains(log::Level::error, "failed to convert log to JSON: "));
}

TEST_F(LocalSinkTest, ARetryResumesAfterTheLastWholeLine) {
  // A file-size limit makes the second line's write stop part-way.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const size_t first = line_of(1).size();
  struct rlimit small = old;
  small.rlim_cur = first + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  LocalSink s = sink(path());
  const LogEventBatch input = {audit(1), audit(2), audit(3)};
  EXPECT_THROW(s.process_events(input), errors::Error);
  EXPECT_EQ(read_file(path()).size(), first + 5);

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  s.process_events(input);
  EXPECT_EQ(read_file(path()), line_of(1) + line_of(2) + line_of(3));
}

TEST_F(LocalSinkTest, TheTaskRetriesWithGrowingDelaysAndStopsWhenClosed) {
  const std::string missing = (dir_ / "later" / "logs.jsonl").string();
  log::CapturedLogs logs;
  std::optional<LogSinkClient> client = LocalSink::start(rt_, missing);
  EXPECT_TRUE(logs.contains(log::Level::info, "Started LocalSink at \"" + missing + "\""));
  LogEventBatch batch = {audit(1), audit(2)};
  ASSERT_EQ(client->try_send(batch), runtime::TrySendStatus::Sent);
  rt_->run_until_idle();
  rt_->advance(std::chrono::seconds(40));
  std::vector<int64_t> delays;
  for (const log::Record& r : logs.records()) {
    const std::string head = "Error emitting event in LocalSink: ";
    if (r.level != log::Level::error || !r.message.starts_with(head)) continue;
    const size_t at = r.message.find(". Waiting ");
    ASSERT_NE(at, std::string::npos) << r.message;
    EXPECT_NE(r.message.find("No such file or directory"), std::string::npos) << r.message;
    delays.push_back(std::stoll(r.message.substr(at + 10)));
  }
  ASSERT_GE(delays.size(), 4u);
  EXPECT_LT(delays[0], 1000);
  EXPECT_LT(delays[1], 2000);
  for (int64_t d : delays) EXPECT_LT(d, 10000);

  // Once the directory exists the same input goes through, once.
  fs::create_directories(dir_ / "later");
  rt_->advance(std::chrono::seconds(10));
  EXPECT_EQ(read_file(missing), line_of(1) + line_of(2));
  rt_->advance(std::chrono::seconds(30));
  EXPECT_EQ(read_file(missing), line_of(1) + line_of(2));
  // Dropping the client stops the task.
  client.reset();
  rt_->run_until_idle();
}

TEST_F(LocalSinkTest, AClosedQueueEndsTheTaskWithOneWarning) {
  auto [tx, rx] = runtime::bounded_channel<LogEventBatch>(2);
  LocalSink s(rt_, path(), std::move(rx));
  LogEventBatch batch = {audit(5)};
  ASSERT_EQ(tx.try_send(batch), runtime::TrySendStatus::Sent);
  tx.close();
  log::CapturedLogs logs;
  rt_->block_on(s.go());
  EXPECT_EQ(read_file(path()), line_of(5));
  size_t stops = 0;
  for (const log::Record& r : logs.records()) {
    if (r.message == "Stopping LocalSink. Sender was closed.") {
      EXPECT_EQ(r.level, log::Level::warn);
      ++stops;
    }
  }
  EXPECT_EQ(stops, 1u);
}

}  // namespace local_sink_test
}  // namespace
}  // namespace quorva::log_streaming
