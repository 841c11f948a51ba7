// The op task bodies run by the task executor: fetches against a loopback Node server (streamed
// body, abort before and during the body, an unreachable host, a fetch dropped at a timeout),
// sleeps in deadline order through the executor loop, storing and reading user files in a local
// store, and multipart forms. What the script would receive is read from the response channel.
//
// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/log/log.h"
#include "common/http/fetch/proxied_fetch_client.h"
#include "common/runtime/task_names.h"
#include "database/usage_stats.h"
#include "errors/error_metadata.h"
#include "file_storage/transactional_file_storage.h"
#include "isolate/environment/action/task_executor.h"
#include "isolate/environment/action/tests/fetch_peer.h"
#include "isolate/environment/action/tests/file_entries.h"
#include "isolate/host_errors.h"
#include "metrics/tests/metrics_util.h"
#include "runtime/loopback_testing.h"
#include "storage/local.h"
#include "value/sha256.h"

namespace quorva::isolate::action {
namespace {
namespace async_tasks_test {

using common::components::ComponentPath;
using model::file_storage::types::FileStorageEntry;
using model::file_storage::types::FileStorageId;

std::shared_ptr<runtime::ProdRuntime> rt() { return runtime::testing::loopback_runtime(); }

template <typename T>
T run(runtime::Future<T> f) {
  return rt()->block_on("test_async_tasks", std::move(f));
}

using testing::closed_port;
using testing::FileEntries;

testing::FetchPeer& peer() { return testing::FetchPeer::get(); }

StreamId stream_id(uint8_t n) {
  std::array<uint8_t, 16> bytes{};
  bytes[0] = n;
  return stream_id_from_bytes(bytes);
}

// A script stream that the test writes: the listener stays with the test, the receiver goes into
// the request.
struct ScriptStream {
  ScriptStream() {
    auto [l, r] = StreamListener::host();
    listener.emplace(std::move(l));
    receiver.emplace(std::move(r));
  }
  ScriptStream& write(std::string bytes) {
    listener->send(make_chunk(std::move(bytes)));
    return *this;
  }
  // The end of the stream.
  HostStreamReceiver close() {
    listener.reset();
    return std::move(*receiver);
  }
  std::optional<StreamListener> listener;
  std::optional<HostStreamReceiver> receiver;
};

HostStreamReceiver stream_of(std::vector<std::string> pieces) {
  ScriptStream s;
  for (auto& p : pieces) s.write(std::move(p));
  return s.close();
}

class AsyncTasks : public ::testing::Test {
 protected:
  AsyncTasks() {
    auto [tx, rx] = runtime::unbounded_spsc<TaskResponse>();
    responses_.emplace(std::move(rx));
    dir_ = std::filesystem::temp_directory_path() /
           ("quorva-async-tasks-" + std::to_string(::getpid()));
    ActionServices services{
        .function_path = common::components::CanonicalizedComponentFunctionPath{
            ComponentPath::root(), sync_types::CanonicalizedUdfPath::from_str("files.js:run")}};
    services.fetch_client =
        std::make_shared<common::http::ProxiedFetchClient>(std::nullopt, "quorva-test");
    services.usage_tracker = usage_;
    services.action_callbacks = callbacks_;
    services.file_storage = std::make_shared<file_storage::TransactionalFileStorage>(
        rt(),
        storage::LocalDirStorage::for_use_case(rt(), dir_.string(), storage::StorageUseCase::Files),
        file_storage::QuorvaOrigin{"http://127.0.0.1:1"});
    executor_ = std::make_shared<TaskExecutor>(
        rt(), std::move(services), order_, std::make_shared<SharedSyscallTrace>(),
        std::make_shared<SharedResources>(), std::make_shared<SharedOriginOverride>(),
        std::make_shared<RouteCell>(), std::move(tx));
  }
  ~AsyncTasks() override { std::filesystem::remove_all(dir_); }

  void run_task(AsyncOpRequest op, TaskId id = 0) {
    TaskRequest request{TaskRequestEnum(std::move(op)), std::nullopt, id};
    (void)run(executor_->run_async_task(std::move(request)));
  }

  std::vector<TaskResponse> drain() {
    std::vector<TaskResponse> out;
    while (auto r = responses_->try_recv()) out.push_back(std::move(*r));
    return out;
  }

  // The one response of a task that sends nothing else: its result or error.
  std::variant<TaskResponseEnum, errors::Error> only_result() {
    std::vector<TaskResponse> out = drain();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return errors::Error("no response");
    return std::move(std::get<TaskDone>(out[0]).result);
  }

  static FetchRequest fetch_request(std::string url, std::string method = "GET") {
    return FetchRequest{HostHttpRequest{std::move(method), *url::Url::parse(url), {}, {}, {}},
                        stream_id(1)};
  }

  std::filesystem::path dir_;
  std::shared_ptr<database::UsageStatsTracker> usage_ = database::UsageStatsTracker::make();
  std::shared_ptr<FileEntries> callbacks_ = std::make_shared<FileEntries>();
  std::shared_ptr<TaskOrder> order_ = std::make_shared<TaskOrder>();
  std::shared_ptr<TaskExecutor> executor_;
  std::optional<runtime::UnboundedReceiver<TaskResponse>> responses_;
};

const errors::ErrorMetadata& metadata_of(const errors::Error& e) {
  const auto* md = e.find<errors::ErrorMetadata>();
  if (md == nullptr) throw std::runtime_error("no metadata in: " + e.chain());
  return *md;
}

const errors::Error& error_of(const std::variant<TaskResponseEnum, errors::Error>& r) {
  if (!std::holds_alternative<errors::Error>(r)) throw std::runtime_error("not an error");
  return std::get<errors::Error>(r);
}

template <typename T>
const T& success_of(const std::variant<TaskResponseEnum, errors::Error>& r) {
  if (auto* e = std::get_if<errors::Error>(&r)) throw std::runtime_error(e->chain());
  return std::get<T>(std::get<TaskResponseEnum>(r).v);
}

// ---- fetch

using metrics::testing::metric_value;

TEST_F(AsyncTasks, FetchSendsTheHeadThenStreamsTheBody) {
  log::CapturedLogs logs;
  const double fetches = metric_value("udf_fetch_total", "status=\"success\"");
  const double bytes = metric_value("udf_fetch_bytes_total");
  run_task(fetch_request(peer().url("/chunks")));
  EXPECT_EQ(metric_value("udf_fetch_total", "status=\"success\"") - fetches, 1);
  EXPECT_EQ(metric_value("udf_fetch_bytes_total") - bytes, 6);
  std::vector<TaskResponse> out = drain();
  ASSERT_GE(out.size(), 3u);
  const auto& head = success_of<TaskResponseEnum::Fetch>(std::get<TaskDone>(out[0]).result);
  EXPECT_EQ(head.response.status, 200);
  EXPECT_EQ(head.response.status_text, "OK");
  EXPECT_EQ(head.response.stream_id, stream_id(1));
  std::string body;
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    const auto& part = std::get<StreamPart>(out[i]);
    EXPECT_EQ(part.stream_id, stream_id(1));
    body += *std::get<Chunk>(part.part);
  }
  EXPECT_EQ(body, "abbccc");
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(std::get<StreamPart>(out.back()).part));
  EXPECT_TRUE(logs.contains(log::Level::info, "Fetch to origin: " + peer().origin() +
                                                  ", success: true, initial_response_time: "));
  EXPECT_TRUE(logs.contains("request_size: 0, response_size: Some(6)"));
}

TEST_F(AsyncTasks, FetchSendsItsBodyAndCountsItsEgress) {
  log::CapturedLogs logs;
  FetchRequest request = fetch_request(peer().url("/echo"), "PUT");
  request.request.headers = {{"x-quorva", "yes"}};
  request.request.body = stream_of({"hel", "", "lo"});
  run_task(std::move(request));
  std::vector<TaskResponse> out = drain();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(success_of<TaskResponseEnum::Fetch>(std::get<TaskDone>(out[0]).result).response.status,
            201);
  std::string body;
  for (size_t i = 1; i < out.size(); ++i) {
    if (auto* chunk = std::get_if<Chunk>(&std::get<StreamPart>(out[i]).part)) body += **chunk;
  }
  EXPECT_EQ(body, "PUT|yes|hello");
  EXPECT_TRUE(logs.contains("request_size: 5, response_size: Some(13)"));
  EXPECT_EQ(usage_->gather_user_stats().fetch_egress,
            (std::map<std::string, uint64_t>{{peer().origin(), 5}}));
}

TEST_F(AsyncTasks, FetchFailures) {
  log::CapturedLogs logs;
  const double errors = metric_value("udf_fetch_total", "status=\"error\"");
  run_task(fetch_request("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"));
  EXPECT_EQ(metric_value("udf_fetch_total", "status=\"error\"") - errors, 1);
  const errors::Error unreachable = error_of(only_result());
  EXPECT_EQ(metadata_of(unreachable).short_msg, "FetchFailed");
  EXPECT_TRUE(logs.contains("success: false"));
  EXPECT_TRUE(logs.contains("request_size: 0, response_size: None"));

  // Aborted before the head: the script's AbortError.
  FetchRequest before = fetch_request(peer().url("/hang-head"));
  ScriptStream signal;
  before.request.signal = std::move(*signal.receiver);
  signal.receiver.reset();
  auto abort_soon = [](ScriptStream& s) -> runtime::Future<void> {
    co_await rt()->wait(std::chrono::milliseconds(50));
    s.write("abort");
  };
  rt()->spawn_background("test_async_tasks", abort_soon(signal));
  run_task(std::move(before));
  const errors::Error aborted = error_of(only_result());
  const auto* js = aborted.find<JsException>();
  ASSERT_NE(js, nullptr) << aborted.chain();
  EXPECT_EQ(js->name, "AbortError");
  EXPECT_EQ(js->message, "The signal has been aborted");

  // Aborted during the body (the signal stream ends): the head, then the error part.
  logs.clear();
  FetchRequest during = fetch_request(peer().url("/hang-body"));
  ScriptStream signal2;
  during.request.signal = std::move(*signal2.receiver);
  signal2.receiver.reset();
  auto end_soon = [](ScriptStream& s) -> runtime::Future<void> {
    co_await rt()->wait(std::chrono::milliseconds(100));
    s.listener.reset();
  };
  rt()->spawn_background("test_async_tasks", end_soon(signal2));
  run_task(std::move(during));
  std::vector<TaskResponse> out = drain();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(success_of<TaskResponseEnum::Fetch>(std::get<TaskDone>(out[0]).result).response.status,
            200);
  const auto& last = std::get<StreamPart>(out.back()).part;
  ASSERT_TRUE(std::holds_alternative<errors::Error>(last));
  const auto* dom = std::get<errors::Error>(last).find<JsException>();
  ASSERT_NE(dom, nullptr);
  EXPECT_EQ(dom->name, "AbortError");
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    EXPECT_TRUE(std::holds_alternative<Chunk>(std::get<StreamPart>(out[i]).part));
  }
  EXPECT_TRUE(logs.contains("success: false"));
  EXPECT_TRUE(logs.contains("response_size: None"));
}

// The watch on a fetch's signal ends with the fetch, body included, on every way it ends: it
// lets go of the signal, which the script may keep for the rest of the action.
TEST_F(AsyncTasks, TheSignalWatchEndsWithTheFetch) {
  struct Case {
    const char* what;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"a streamed body", peer().url("/chunks")},
      {"an unreachable host", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x"},
  };
  for (const Case& c : cases) {
    FetchRequest request = fetch_request(c.url);
    ScriptStream signal;
    request.request.signal = std::move(*signal.receiver);
    signal.receiver.reset();
    run_task(std::move(request));
    (void)drain();
    bool released = signal.listener->consumer_gone();
    for (int i = 0; i < 200 && !released; ++i) {
      run(rt()->wait(std::chrono::milliseconds(5)));
      released = signal.listener->consumer_gone();
    }
    EXPECT_TRUE(released) << c.what << ": the signal is still watched after the fetch ended";
  }
}

TEST_F(AsyncTasks, FetchDroppedAtShutdownSendsNothing) {
  auto [tx, rx] = runtime::unbounded_spsc<TaskRequest>();
  std::unique_ptr<runtime::SpawnHandle> handle =
      rt()->spawn(runtime::task_names::kTaskExecutor, executor_->go(std::move(rx)));
  AsyncOpRequest op(fetch_request(peer().url("/hang-head")));
  (void)tx.send(TaskRequest{TaskRequestEnum(std::move(op)), std::nullopt, 3});
  run(rt()->wait(std::chrono::milliseconds(100)));
  handle->shutdown();
  auto joined = [&]() -> runtime::Future<void> {
    try {
      co_await handle->join();
    } catch (const errors::Error&) {
      // Canceled, as asked.
    }
  };
  run(joined());
  run(rt()->wait(std::chrono::milliseconds(50)));
  EXPECT_TRUE(drain().empty());
}

// ---- sleep

TEST_F(AsyncTasks, SleepsFinishInDeadlineOrder) {
  auto [tx, rx] = runtime::unbounded_spsc<TaskRequest>();
  const auto now = *runtime::UnixTimestamp::from_system_time(std::chrono::system_clock::now());
  auto sleep = [&](TaskId id, std::chrono::milliseconds in) {
    AsyncOpRequest op(SleepRequest{"setTimeout", now + in});
    (void)tx.send(TaskRequest{TaskRequestEnum(std::move(op)), std::nullopt, id});
  };
  sleep(0, std::chrono::milliseconds(60));
  sleep(1, std::chrono::milliseconds(20));
  sleep(2, std::chrono::milliseconds(-1000));  // already due
  sleep(3, std::chrono::milliseconds(20));
  tx.close();
  const auto start = std::chrono::steady_clock::now();
  run(executor_->go(std::move(rx)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  std::vector<TaskId> order;
  for (auto& r : drain()) {
    auto& done = std::get<TaskDone>(r);
    (void)success_of<TaskResponseEnum::Sleep>(done.result);
    order.push_back(done.task_id);
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], 2u);
  EXPECT_EQ(order[3], 0u);
  EXPECT_EQ(order[1] + order[2], 4u);  // the two 20 ms sleeps, in either order
}

// ---- storage

TEST_F(AsyncTasks, StoreThenGetAFile) {
  const std::string digest =
      "sha-256=" + value::Sha256::hash(std::string_view("hello")).as_base64();
  run_task(StorageStoreRequest{"text/plain", "+5", digest, stream_of({"he", "llo"})});
  const auto id = success_of<TaskResponseEnum::StorageStore>(only_result()).storage_id;

  run_task(StorageGetRequest{id.encode(), stream_id(9)}, 1);
  std::vector<TaskResponse> out = drain();
  ASSERT_GE(out.size(), 2u);
  const auto& got = success_of<TaskResponseEnum::StorageGet>(std::get<TaskDone>(out[0]).result);
  ASSERT_TRUE(got.file);
  EXPECT_EQ(got.file->body_stream_id, stream_id(9));
  EXPECT_EQ(got.file->content_length, 5u);
  EXPECT_EQ(got.file->content_type, "text/plain");
  std::string bytes;
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    bytes += *std::get<Chunk>(std::get<StreamPart>(out[i]).part);
  }
  EXPECT_EQ(bytes, "hello");
  EXPECT_TRUE(std::holds_alternative<StreamEnd>(std::get<StreamPart>(out.back()).part));

  const database::FunctionUsageStats usage = usage_->gather_user_stats();
  EXPECT_EQ(usage.storage_calls.at({ComponentPath::root(), "store"}), 1u);
  EXPECT_EQ(usage.storage_ingress.at(ComponentPath::root()), 5u);
  EXPECT_EQ(usage.storage_egress.at(ComponentPath::root()), 5u);

  // Without any optional text the body is stored as it comes.
  run_task(StorageStoreRequest{std::nullopt, std::nullopt, std::nullopt, stream_of({})});
  (void)success_of<TaskResponseEnum::StorageStore>(only_result());
}

TEST_F(AsyncTasks, StoreRefusesBadTexts) {
  struct Case {
    std::optional<std::string> content_type, content_length, digest;
    const char* tag;
    const char* message;  // null: not checked
  };
  const std::string good = "sha-256=" + value::Sha256::hash(std::string_view("x")).as_base64();
  const Case cases[] = {
      {{}, "12a", {}, "InvalidContentLengthHeader", "invalid digit found in string"},
      {{}, "", {}, "InvalidContentLengthHeader", "cannot parse integer from empty string"},
      {{}, "-1", {}, "InvalidContentLengthHeader", "invalid digit found in string"},
      {{},
       "18446744073709551616",
       {},
       "InvalidContentLengthHeader",
       "number too large to fit in target type"},
      {"text", {}, {}, "InvalidContentTypeHeader", "media type has no '/'"},
      {{}, {}, "md5=abc", "InvalidDigestHeader", "invalid HTTP header"},
      {{}, {}, "sha-256=abc\n", "InvalidDigestHeader", "failed to parse header value"},
      {{}, {}, "sha-256=\xc3\xa9", "InvalidDigestHeader", "invalid HTTP header"},
      {{}, {}, "sha-256=AAAA", "InvalidDigestHeader", "invalid HTTP header"},
      // A well-formed digest of other bytes: the upload's own check.
      {{}, {}, good, "Sha256Mismatch", nullptr},
      // The length is checked first.
      {"text", "x", "md5=", "InvalidContentLengthHeader", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    run_task(StorageStoreRequest{c.content_type, c.content_length, c.digest, stream_of({"y"})});
    const errors::ErrorMetadata md = metadata_of(error_of(only_result()));
    EXPECT_EQ(md.short_msg, c.tag);
    if (c.message) {
      EXPECT_EQ(md.msg, c.message);
    }
  }
}

TEST_F(AsyncTasks, GetOfAMissingOrMalformedId) {
  std::array<uint8_t, 16> bytes{};
  bytes[3] = 1;
  value::DeveloperDocumentId unknown(value::TableNumber::try_from(7), value::InternalId(bytes));
  run_task(StorageGetRequest{unknown.encode(), stream_id(2)});
  EXPECT_FALSE(success_of<TaskResponseEnum::StorageGet>(only_result()).file);

  run_task(StorageGetRequest{"not an id", stream_id(2)});
  const errors::ErrorMetadata md = metadata_of(error_of(only_result()));
  EXPECT_EQ(md.short_msg, "InvalidArgument");
  EXPECT_TRUE(md.msg.str().starts_with("Invalid argument `storageId` for `storage.get`: "))
      << md.msg.view();
}

// ---- forms

TEST_F(AsyncTasks, FormPartsInBodyOrder) {
  using namespace std::string_literals;
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nhi\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"w\"\r\n"
      "Content-Type: text/plain; charset=windows-1252\r\n\r\ncaf\xe9\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"u\"\r\n\r\n\xff\xfeh\0i\0\r\n"
      "--B--\r\n"s;
  run_task(FormParseRequest{"multipart/form-data; boundary=B",
                            stream_of({body.substr(0, 7), std::string(body.substr(7))})});
  const auto result = only_result();
  const auto& parts = success_of<TaskResponseEnum::ParseMultiPart>(result).parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_FALSE(parts[0].file);
  EXPECT_EQ(parts[0].text, "1");
  EXPECT_EQ(parts[1].name, "f");
  EXPECT_FALSE(parts[1].text);
  ASSERT_TRUE(parts[1].file);
  EXPECT_EQ(parts[1].file->content_type, "text/plain");
  EXPECT_EQ(parts[1].file->data, "hi");
  EXPECT_EQ(parts[1].file->file_name, "x.txt");
  EXPECT_EQ(parts[2].text, "caf\xc3\xa9");
  EXPECT_EQ(parts[3].text, "hi");
}

TEST_F(AsyncTasks, FormErrors) {
  struct Case {
    std::string content_type;
    std::string body;
    const char* message;
  };
  const std::string big(20 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"multipart/form-data", "", "multi-part form invalid boundary: 'multipart/form-data'"},
      {"text/plain; boundary=B", "", "multi-part form invalid boundary: 'text/plain; boundary=B'"},
      {"multipart/form-data; boundary=B", "--B\r\n\r\nv\r\n--B--",
       "multi-part form entry missing 'name'"},
      {"multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + big + "\r\n--B--",
       "invalid multi-part form: 'stream size exceeded limit: 20971520 bytes'"},
      {"multipart/form-data; boundary=B",
       "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",
       "invalid multi-part form: 'field \"a\" received with incomplete data'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    run_task(FormParseRequest{c.content_type, stream_of({c.body})});
    const errors::ErrorMetadata md = metadata_of(error_of(only_result()));
    EXPECT_EQ(md.short_msg, "InvalidMultiPartForm");
    EXPECT_EQ(md.msg, c.message);
  }
  // A broken body stream is the server's failure, not the form's.
  ScriptStream broken;
  broken.listener->send(errors::Error("connection reset"));
  run_task(FormParseRequest{"multipart/form-data; boundary=B", broken.close()});
  const errors::Error e = error_of(only_result());
  EXPECT_EQ(e.find<errors::ErrorMetadata>(), nullptr);
  EXPECT_EQ(e.chain(), "failed to read stream: connection reset");
}

}  // namespace async_tasks_test
}  // namespace
}  // namespace quorva::isolate::action
