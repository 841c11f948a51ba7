#include "lumivar/directory/watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {
namespace {
namespace watcher_test {

using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumivar-watch-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

void write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A poller without a thread: the test drives each pass.
std::shared_ptr<MetaFilePoller> manual_poller() {
  return std::make_shared<MetaFilePoller>([](std::function<void()>) {}, 500ms);
}

// Runs one pass and waits for the broadcasts it started.
size_t poll(MetaFilePoller& p) {
  const std::vector<PendingResult> started = p.poll_once();
  for (const auto& r : started) r.wait();
  return started.size();
}

TEST(WatchCallbackList, BroadcastsToLiveSubscriptions) {
  WatchCallbackList list;
  // No live callback: finished at once.
  EXPECT_TRUE(list.broadcast().ready());
  std::atomic<int> a = 0, b = 0;
  WatchHandle ha = list.subscribe([&] { ++a; });
  {
    WatchHandle hb = list.subscribe([&] { ++b; });
    list.broadcast().wait();
    EXPECT_EQ(a.load(), 1);
    EXPECT_EQ(b.load(), 1);
  }
  EXPECT_EQ(list.entry_count(), 2u);
  list.broadcast().wait();
  EXPECT_EQ(a.load(), 2);
  EXPECT_EQ(b.load(), 1);  // its handle was dropped
  EXPECT_EQ(list.entry_count(), 1u);

  // A failing callback: the later ones of the broadcast are skipped, the waiter sees the failure.
  WatchCallbackList failing;
  std::atomic<int> after = 0;
  WatchHandle h1 = failing.subscribe([] { throw std::runtime_error("boom"); });
  WatchHandle h2 = failing.subscribe([&] { ++after; });
  try {
    failing.broadcast().wait();
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "System error.'One of the callback panicked.'");
  }
  EXPECT_EQ(after.load(), 0);
}

TEST(FileWatcher, ChecksumChangesAndFirstBroadcast) {
  TempDir tmp;
  const std::string meta = tmp.path + "/meta.json";
  write(meta, "{\n  \"a\": 1\n}\n");
  auto poller = manual_poller();
  std::atomic<int> calls1 = 0, calls2 = 0;
  auto watcher = std::make_unique<FileWatcher>(meta, poller);
  WatchHandle h1 = watcher->watch([&] { ++calls1; });
  WatchHandle h2 = watcher->watch([&] { ++calls2; });
  EXPECT_EQ(poller->watched_count(), 1u);  // one entry however many subscriptions

  struct Step {
    const char* what;
    std::optional<std::string> content;  // none: remove the file
    int calls;                           // callbacks of the first subscription so far
  };
  const std::vector<Step> steps = {
      {"first read broadcasts", "{\n  \"a\": 1\n}\n", 1},
      {"same content", "{\n  \"a\": 1\n}\n", 1},
      {"only line endings changed", "{\r\n  \"a\": 1\r\n}\r\n", 1},
      {"new content", "{\n  \"a\": 2\n}\n", 2},
      {"file gone: skipped, checksum kept", std::nullopt, 2},
      {"back with the same content", "{\n  \"a\": 2\n}\n", 2},
      {"changed again", "{\n  \"a\": 3\n}\n", 3},
  };
  for (const auto& s : steps) {
    if (s.content) {
      write(meta, *s.content);
    } else {
      std::filesystem::remove(meta);
    }
    poll(*poller);
    EXPECT_EQ(calls1.load(), s.calls) << s.what;
    EXPECT_EQ(calls2.load(), s.calls) << s.what;
  }
  // A dropped handle is no longer called.
  h2 = WatchHandle();
  write(meta, "{}\n");
  poll(*poller);
  EXPECT_EQ(calls1.load(), 4);
  EXPECT_EQ(calls2.load(), 3);
  // The watcher gone, the poller drops the file at its next pass.
  watcher.reset();
  write(meta, "{\"b\": 1}\n");
  EXPECT_EQ(poll(*poller), 0u);
  EXPECT_EQ(poller->watched_count(), 0u);
  EXPECT_EQ(calls1.load(), 4);
}

TEST(FileWatcher, ChecksumIgnoresLineEndsAndRefusesBadUtf8) {
  TempDir tmp;
  const std::string a = tmp.path + "/a", b = tmp.path + "/b";
  write(a, "x\ny\n");
  write(b, "x\r\ny");
  EXPECT_EQ(FileWatcher::compute_checksum(a), FileWatcher::compute_checksum(b));
  // Only the lines' characters count, not where the lines break.
  write(b, "xy");
  EXPECT_EQ(FileWatcher::compute_checksum(a), FileWatcher::compute_checksum(b));
  write(b, "x\nz\n");
  EXPECT_NE(FileWatcher::compute_checksum(a), FileWatcher::compute_checksum(b));
  write(b, "x\n\xFF\n");
  EXPECT_THROW(FileWatcher::compute_checksum(b), errors::Error);
  EXPECT_THROW(FileWatcher::compute_checksum(tmp.path + "/missing"), errors::Error);
}

TEST(FileWatcher, FailedStartIsAnErrorOfWatch) {
  TempDir tmp;
  int attempts = 0;
  auto poller = std::make_shared<MetaFilePoller>(
      [&](std::function<void()>) {
        if (++attempts == 1) throw std::system_error(EAGAIN, std::generic_category());
      },
      500ms);
  FileWatcher watcher(tmp.path + "/meta.json", poller);
  try {
    watcher.watch([] {});
    FAIL();
  } catch (const errors::Error& e) {
    ASSERT_TRUE(find_lumivar_error(e));
    EXPECT_EQ(find_lumivar_error(e)->kind(), LumivarError::Kind::kSystemError);
    EXPECT_EQ(e.display(), "System error.'Failed to spawn meta file watcher thread'");
  }
  EXPECT_EQ(poller->watched_count(), 0u);
  // The next subscription tries again.
  EXPECT_NO_THROW(watcher.watch([] {}));
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(poller->watched_count(), 1u);
}

}  // namespace watcher_test
}  // namespace
}  // namespace quorva::lumivar
