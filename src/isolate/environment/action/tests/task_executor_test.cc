// The task executor apart from the bodies of its tasks: the order kept among running tasks (the
// deadlines of sleeps, the intake count), the intake bound of MAX_CONCURRENT_ACTION_OPS through
// the executor loop, the forwarding of a host stream to the script, and the names by which tasks
// are reported.
//
// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "isolate/environment/action/task_executor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/http/fetch/proxied_fetch_client.h"
#include "common/runtime/task_names.h"
#include "errors/error_metadata.h"
#include "function_runner/tests/function_runner_test_util.h"
#include "isolate/environment/action/tests/fetch_peer.h"
#include "isolate/host_errors.h"
#include "runtime/loopback_testing.h"

namespace quorva::isolate::action {
namespace {
namespace task_executor_test {

using namespace std::chrono_literals;

std::shared_ptr<runtime::ProdRuntime> rt() { return runtime::testing::loopback_runtime(); }

template <typename T>
T run(runtime::Future<T> f) {
  return rt()->block_on("test_task_executor", std::move(f));
}

StreamId stream_id(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = n;
  return stream_id_from_bytes(bytes);
}

runtime::UnixTimestamp at(uint64_t secs) { return runtime::UnixTimestamp::from_parts(secs, 0); }

TaskRequest sleep_task(TaskId id, runtime::UnixTimestamp until) {
  return TaskRequest{TaskRequestEnum(AsyncOpRequest(SleepRequest{"setTimeout", until})),
                     std::nullopt, id};
}

TaskRequest syscall_task(TaskId id, std::string name) {
  return TaskRequest{TaskRequestEnum(AsyncSyscallTask{std::move(name), json::Value()}),
                     std::nullopt, id};
}

// ---- TaskOrder

TEST(TaskOrder, SleepsWaitForEveryEarlierDeadline) {
  TaskOrder order;
  EXPECT_FALSE(order.sleep_is_blocked(at(15)));
  order.push_running_task(sleep_task(0, at(10)));
  order.push_running_task(sleep_task(1, at(20)));
  EXPECT_TRUE(order.sleep_is_blocked(at(15)));
  EXPECT_FALSE(order.sleep_is_blocked(at(10)));
  // Nanoseconds count after seconds.
  EXPECT_TRUE(order.sleep_is_blocked(runtime::UnixTimestamp::from_parts(10, 1)));

  // Two sleeps sharing a deadline: it stays recorded until the last of them is popped.
  order.push_running_task(sleep_task(2, at(10)));
  order.pop_running_task(0);
  EXPECT_TRUE(order.sleep_is_blocked(at(15)));
  order.pop_running_task(2);
  EXPECT_FALSE(order.sleep_is_blocked(at(15)));
  EXPECT_TRUE(order.sleep_is_blocked(at(25)));
  // A task that was never recorded, or popped twice, changes nothing.
  order.pop_running_task(2);
  order.pop_running_task(99);
  EXPECT_TRUE(order.sleep_is_blocked(at(25)));
  order.pop_running_task(1);
  EXPECT_FALSE(order.sleep_is_blocked(at(25)));
}

TEST(TaskOrder, TheIntakeCountLeavesOutSleepsAndStreamForwards) {
  TaskOrder order;
  order.push_running_task(sleep_task(0, at(10)));
  order.push_running_task(sleep_task(1, at(10)));
  order.push_running_task(TaskRequest{
      TaskRequestEnum(AsyncOpRequest(SendStreamRequest{nullptr, stream_id(1)})), std::nullopt, 2});
  EXPECT_EQ(order.active_task_count(), 0u);
  order.push_running_task(syscall_task(3, "1.0/actions/query"));
  order.push_running_task(syscall_task(4, "1.0/actions/action"));
  EXPECT_EQ(order.active_task_count(), 2u);
  order.pop_running_task(0);
  order.pop_running_task(3);
  EXPECT_EQ(order.active_task_count(), 1u);
  order.pop_running_task(4);
  EXPECT_EQ(order.active_task_count(), 0u);
}

// ---- the names of a task

TEST(TaskRecords, NamesOfTasks) {
  struct Case {
    TaskRequestEnum request;
    std::string name_for_error;
    std::string description;
    std::string dangling;
  };
  std::vector<Case> cases;
  cases.push_back({AsyncSyscallTask{"1.0/actions/query", {}}, "", "", "query"});
  cases.push_back({AsyncSyscallTask{"1.0/shallowMerge", {}}, "", "", "patch"});
  cases.push_back({AsyncSyscallTask{"1.0/queryPage", {}}, "", "", "paginate"});
  cases.push_back({AsyncSyscallTask{"1.0/actions/httpEndpoint/x", {}}, "", "", "x"});
  cases.push_back({AsyncOpRequest(FetchRequest{
                       HostHttpRequest{"GET", *url::Url::parse("http://127.0.0.1:1/"), {}, {}, {}},
                       stream_id(1)}),
                   "Fetch", "fetch()", "fetch"});
  cases.push_back({AsyncOpRequest(StorageGetRequest{"id", stream_id(1)}), "Storage",
                   "storage.get()", "storage.get"});
  cases.push_back(
      {AsyncOpRequest(SleepRequest{"setInterval", at(1)}), "Sleep", "setInterval", "setTimeout"});
  cases.push_back({AsyncOpRequest(SendStreamRequest{nullptr, stream_id(1)}), "Stream", "stream",
                   "ReadableStream"});
  for (const Case& c : cases) {
    EXPECT_EQ(c.request.to_type().name_when_dangling(), c.dangling);
    if (c.name_for_error.empty()) continue;
    EXPECT_EQ(c.request.name_for_error(), c.name_for_error);
    EXPECT_EQ(c.request.description_for_error(), c.description);
  }
}

// ---- the executor

// A host stream of the given items, then its end.
class ItemsSource final : public HostByteSource {
 public:
  explicit ItemsSource(std::vector<StreamItem> items) : items_(items.begin(), items.end()) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    StreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<StreamItem> items_;
};

class Executor : public ::testing::Test {
 protected:
  Executor() { make_executor(nullptr); }

  void make_executor(std::shared_ptr<udf::ActionCallbacks> callbacks) {
    auto [tx, rx] = runtime::unbounded_spsc<TaskResponse>();
    responses_.emplace(std::move(rx));
    ActionServices services{.function_path = common::components::CanonicalizedComponentFunctionPath{
                                common::components::ComponentPath::root(),
                                sync_types::CanonicalizedUdfPath::from_str("a.js:f")}};
    services.fetch_client =
        std::make_shared<common::http::ProxiedFetchClient>(std::nullopt, "quorva-test");
    services.action_callbacks = std::move(callbacks);
    executor_ = std::make_shared<TaskExecutor>(
        rt(), std::move(services), std::make_shared<TaskOrder>(),
        std::make_shared<SharedSyscallTrace>(), std::make_shared<SharedResources>(),
        std::make_shared<SharedOriginOverride>(), std::make_shared<RouteCell>(), std::move(tx));
  }

  std::vector<TaskResponse> drain() {
    std::vector<TaskResponse> out;
    while (auto r = responses_->try_recv()) out.push_back(std::move(*r));
    return out;
  }

  // The next response, none when nothing arrives within `wait`.
  std::optional<TaskResponse> next(runtime::Duration wait) {
    return run([](runtime::UnboundedReceiver<TaskResponse>* rx,
                  runtime::Duration d) -> runtime::Future<std::optional<TaskResponse>> {
      try {
        co_return co_await runtime::with_timeout(*rt(), "next response", d, rx->recv());
      } catch (const errors::Error&) {
        co_return std::nullopt;
      }
    }(&*responses_, wait));
  }

  std::shared_ptr<TaskExecutor> executor_;
  std::optional<runtime::UnboundedReceiver<TaskResponse>> responses_;
};

TEST_F(Executor, StreamForwarding) {
  struct Case {
    const char* what;
    std::optional<std::vector<StreamItem>> items;
    // "chunk:..", "end", or "error:<tag>:<message>" per part.
    std::vector<std::string> parts;
    SendStreamResult result;
  };
  std::vector<Case> cases;
  cases.push_back({"no stream", std::nullopt, {"end"}, {false, 0}});
  cases.push_back({"three chunks",
                   std::vector<StreamItem>{make_chunk("a"), make_chunk("bb"), make_chunk("ccc")},
                   {"chunk:a", "chunk:bb", "chunk:ccc", "end"},
                   {false, 6}});
  cases.push_back({"failing after two chunks",
                   std::vector<StreamItem>{make_chunk("a"), make_chunk("bb"),
                                           errors::Error("connection reset"), make_chunk("never")},
                   {"chunk:a", "chunk:bb", "error:StreamFailed:connection reset"},
                   {true, 0}});
  cases.push_back(
      {"aborted fetch",
       std::vector<StreamItem>{make_chunk("a"), errors::Error(common::http::FetchAborted())},
       {"chunk:a", "error:AbortError:The signal has been aborted"},
       {true, 0}});
  for (Case& c : cases) {
    std::unique_ptr<HostByteSource> source;
    if (c.items) source = std::make_unique<ItemsSource>(std::move(*c.items));
    SendStreamResult result = run(executor_->send_stream(stream_id(7), std::move(source)));
    EXPECT_EQ(result.failed, c.result.failed) << c.what;
    EXPECT_EQ(result.bytes, c.result.bytes) << c.what;
    std::vector<std::string> parts;
    for (TaskResponse& r : drain()) {
      auto* part = std::get_if<StreamPart>(&r);
      ASSERT_NE(part, nullptr) << c.what << ": a stream forward sends no completion";
      EXPECT_EQ(part->stream_id, stream_id(7));
      if (auto* chunk = std::get_if<Chunk>(&part->part)) {
        parts.push_back("chunk:" + **chunk);
      } else if (std::holds_alternative<StreamEnd>(part->part)) {
        parts.push_back("end");
      } else {
        const errors::Error& e = std::get<errors::Error>(part->part);
        if (const auto* js = e.find<JsException>()) {
          parts.push_back("error:" + js->name + ":" + js->message);
        } else {
          const auto* md = e.find<errors::ErrorMetadata>();
          ASSERT_NE(md, nullptr) << c.what;
          parts.push_back("error:" + md->short_msg.str() + ":" + md->msg.str());
        }
      }
    }
    EXPECT_EQ(parts, c.parts) << c.what;
  }
}

// MAX_CONCURRENT_ACTION_OPS (8) bounds the tasks that hold outside resources; sleeps and stream
// forwards do not count. With eight fetches running (seven that never answer), a sleep queued
// behind them starts only once the eighth has finished, body and all.
TEST_F(Executor, TheIntakeBoundCountsTasksOtherThanSleeps) {
  testing::FetchPeer& peer = testing::FetchPeer::get();
  auto [tx, rx] = runtime::unbounded_spsc<TaskRequest>();
  std::unique_ptr<runtime::SpawnHandle> loop =
      rt()->spawn(runtime::task_names::kTaskExecutor, executor_->go(std::move(rx)));
  TaskId id = 0;
  const runtime::UnixTimestamp now = rt()->unix_timestamp();
  // Ten sleeps a second away hold no slot.
  for (int i = 0; i < 10; ++i) (void)tx.send(sleep_task(id++, now.add(1s)));
  const auto fetch = [&](std::string path, uint8_t stream) {
    return TaskRequest{TaskRequestEnum(AsyncOpRequest(FetchRequest{
                           HostHttpRequest{"GET", *url::Url::parse(peer.url(path)), {}, {}, {}},
                           stream_id(stream)})),
                       std::nullopt, id++};
  };
  for (uint8_t i = 0; i < 7; ++i) (void)tx.send(fetch("/hang-head", 10 + i));
  (void)tx.send(fetch("/chunks", 1));
  const TaskId late_sleep = id;
  (void)tx.send(sleep_task(id++, now));

  // The body of /chunks ends (about 40 ms after its head) before the late sleep is done.
  bool chunks_ended = false;
  bool sleep_done = false;
  while (!sleep_done) {
    std::optional<TaskResponse> r = next(5s);
    ASSERT_TRUE(r.has_value()) << "no response within 5 s";
    if (auto* part = std::get_if<StreamPart>(&*r)) {
      if (part->stream_id == stream_id(1) && std::holds_alternative<StreamEnd>(part->part)) {
        chunks_ended = true;
      }
      continue;
    }
    const TaskDone& done = std::get<TaskDone>(*r);
    if (done.task_id == late_sleep) {
      EXPECT_TRUE(chunks_ended) << "the sleep ran beside eight running fetches";
      sleep_done = true;
    } else {
      // Only the fetch of /chunks completes before the late sleep (and the early sleeps, should
      // a slow machine take a second to get here).
      EXPECT_TRUE(done.task_id == late_sleep - 1 || done.task_id < 10) << done.task_id;
    }
  }
  loop->shutdown();
}

// Syscall bodies that record, between their waiting points, how many of them run at that moment
// and which one runs.
class OverlapRecorder final : public function_runner::testing::UnusedActionCallbacks {
 public:
  runtime::Future<std::optional<std::string>> storage_get_url(
      Identity, common::components::ComponentId,
      model::file_storage::types::FileStorageId id) override {
    const std::string who = id.display();
    for (int section = 0; section < 3; ++section) {
      const int now = ++running_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard lock(mu_);
        order_.push_back(who);
      }
      // Busy on its thread, as a body is between two waiting points.
      std::this_thread::sleep_for(10ms);
      --running_;
      co_await rt()->wait(1ms);
    }
    co_return std::nullopt;
  }

  int most() const { return most_.load(); }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
  std::mutex mu_;
  std::vector<std::string> order_;
};

// The tasks of one environment are driven by its one executor task: they interleave at their
// waiting points and never run at the same time, on however many worker threads.
TEST_F(Executor, TasksInterleaveAndNeverRunAtTheSameTime) {
  auto recorder = std::make_shared<OverlapRecorder>();
  make_executor(recorder);
  auto [tx, rx] = runtime::unbounded_spsc<TaskRequest>();
  std::unique_ptr<runtime::SpawnHandle> loop =
      rt()->spawn(runtime::task_names::kTaskExecutor, executor_->go(std::move(rx)));
  constexpr int kTasks = 4;
  for (int i = 0; i < kTasks; ++i) {
    const std::string uuid = fmt::format("00000000-0000-4000-8000-00000000000{}", i);
    (void)tx.send(
        TaskRequest{TaskRequestEnum(AsyncSyscallTask{
                        "1.0/storageGetUrl", json::parse(R"({"storageId":")" + uuid + R"("})")}),
                    std::nullopt, static_cast<TaskId>(i)});
  }
  std::set<TaskId> done;
  while (done.size() < kTasks) {
    std::optional<TaskResponse> r = next(5s);
    ASSERT_TRUE(r.has_value()) << "no response within 5 s";
    const TaskDone& d = std::get<TaskDone>(*r);
    const auto* result = std::get_if<TaskResponseEnum>(&d.result);
    ASSERT_NE(result, nullptr) << std::get<errors::Error>(d.result).chain();
    EXPECT_EQ(std::get<TaskResponseEnum::AsyncSyscall>(result->v).json, "null");
    done.insert(d.task_id);
  }
  loop->shutdown();
  EXPECT_EQ(recorder->most(), 1) << "two tasks of one environment ran at the same time";
  // Each task waits three times; the others run meanwhile, so no task's sections come in a row.
  const std::vector<std::string> order = recorder->order();
  ASSERT_EQ(order.size(), 3u * kTasks);
  size_t switches = 0;
  for (size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1] ? 1 : 0;
  EXPECT_GT(switches, static_cast<size_t>(kTasks)) << fmt::format("{}", fmt::join(order, " "));
}

}  // namespace task_executor_test
}  // namespace
}  // namespace quorva::isolate::action
