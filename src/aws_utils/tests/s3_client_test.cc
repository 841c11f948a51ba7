// The S3 client against our loopback store (fixture s3_store): every request kind on both
// addressing styles, what comes back, retries, faults, signing and presigned URLs used by curl.
#include "aws_utils/s3_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "aws_utils/testing/test_store.h"
#include "common/runtime/sync.h"
#include "runtime/loopback_testing.h"

namespace quorva::aws_utils {
namespace {
namespace s3_client_test {

using namespace std::chrono_literals;
using testing::TestStore;
using testing::unique_bucket;

template <typename T>
T run(runtime::Future<T> f) {
  return runtime::testing::block_on("s3_client_test", std::move(f));
}

const TestStore& store() {
  static TestStore s = TestStore::from_env();
  return s;
}

storage::Bytes bytes(std::string s) { return storage::Bytes(std::move(s)); }

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

runtime::Future<std::string> read_all(storage::ByteStream& s) {
  std::string out;
  while (true) {
    std::optional<storage::StreamItem> item = co_await s.next();
    if (!item) break;
    if (auto* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
    const auto& b = std::get<storage::Bytes>(*item);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  co_return out;
}

// The code of the S3 error `f` fails with ("" when it does not fail, "transport" for a
// transport failure).
template <typename T>
std::string failure_code(runtime::Future<T> f) {
  try {
    run(std::move(f));
  } catch (const errors::Error& e) {
    if (auto code = s3_error_code(e)) return *code;
    if (e.find<TransportError>() != nullptr) return "transport";
    return "other: " + e.chain();
  }
  return "";
}

size_t count_ops(const json::Value& log, std::string_view op) {
  size_t n = 0;
  for (const auto& e : log.as_array()) n += e.find("op")->as_string() == op;
  return n;
}

struct Style {
  const char* name;
  bool path_style;
};

class RequestKinds : public ::testing::TestWithParam<Style> {};

TEST_P(RequestKinds, EveryOperationAndWhatItReadsBack) {
  const bool path_style = GetParam().path_style;
  S3Client client(store().client_config(path_style));
  const std::string bucket = unique_bucket(path_style ? "path" : "vhost");
  const std::string key = "dir/a b+c&d.txt";

  PutObjectInput put{bucket, key, bytes("hello world"), "text/plain", "AES256", "CRC32"};
  PutObjectOutput put_out = run(client.put_object(std::move(put)));
  EXPECT_TRUE(put_out.etag);
  EXPECT_EQ(put_out.checksum_crc32, crc32_base64(bytes("hello world").as_span()));

  HeadObjectOutput head = run(client.head_object({bucket, key}));
  EXPECT_EQ(head.content_length, 11);
  EXPECT_EQ(head.etag, put_out.etag);
  EXPECT_TRUE(head.last_modified);

  GetObjectOutput whole = run(client.get_object({bucket, key, std::nullopt}));
  EXPECT_EQ(whole.content_length, 11);
  EXPECT_EQ(whole.content_range, std::nullopt);
  EXPECT_EQ(run(read_all(*whole.body)), "hello world");

  GetObjectOutput range = run(client.get_object({bucket, key, "bytes=0-4"}));
  EXPECT_EQ(range.content_length, 5);
  EXPECT_EQ(range.content_range, "bytes 0-4/11");
  EXPECT_EQ(run(read_all(*range.body)), "hello");
  // A range that only partly overlaps gives what there is; one past the end is refused.
  GetObjectOutput tail = run(client.get_object({bucket, key, "bytes=6-99"}));
  EXPECT_EQ(run(read_all(*tail.body)), "world");
  EXPECT_EQ(failure_code(client.get_object({bucket, key, "bytes=11-20"})), "InvalidRange");

  ListObjectsV2Output listed =
      run(client.list_objects_v2({bucket, "dir/", std::nullopt, std::nullopt}));
  ASSERT_EQ(listed.contents.size(), 1u);
  EXPECT_EQ(listed.contents[0].key, key);
  EXPECT_EQ(listed.contents[0].size, 11);
  ASSERT_TRUE(listed.contents[0].last_modified);
  const auto modified = parse_s3_timestamp(*listed.contents[0].last_modified);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - modified), 5min);
  EXPECT_TRUE(
      run(client.list_objects_v2({bucket, "other/", std::nullopt, std::nullopt})).contents.empty());

  run(client.delete_object({bucket, key}));
  EXPECT_EQ(failure_code(client.head_object({bucket, key})), "NotFound");
  EXPECT_EQ(failure_code(client.get_object({bucket, key, std::nullopt})), "NoSuchKey");
  // Deleting what is not there succeeds, as S3 does.
  run(client.delete_object({bucket, key}));

  // The store saw the bucket where the style puts it, and the key encoded once.
  const json::Value log = run(store().requests(bucket));
  const json::Value& first = log.as_array().front();
  const std::string host = first.find("headers")->find("host")->as_string();
  const std::string path = first.find("path")->as_string();
  if (path_style) {
    EXPECT_EQ(path, "/" + bucket + "/dir/a%20b%2Bc%26d.txt");
  } else {
    EXPECT_EQ(host, bucket + "." + store().localhost_url().substr(7));
    EXPECT_EQ(path, "/dir/a%20b%2Bc%26d.txt");
  }
  EXPECT_EQ(first.find("headers")->find("x-amz-content-sha256")->as_string(), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(first.find("headers")->find("x-amz-server-side-encryption")->as_string(), "AES256");
}

TEST_P(RequestKinds, MultipartUploadCompleteAndAbort) {
  const bool path_style = GetParam().path_style;
  S3Client client(store().client_config(path_style));
  const std::string bucket = unique_bucket("multipart");
  const std::string key = "object";

  CreateMultipartUploadOutput created =
      run(client.create_multipart_upload({bucket, key, "AES256", "CRC32"}));
  ASSERT_TRUE(created.upload_id);
  const std::string part1 = pattern(5 * 1024 * 1024, 1);
  const std::string part2 = pattern(3, 2);
  // Uploaded out of order, completed in order.
  UploadPartOutput p2 =
      run(client.upload_part({bucket, key, *created.upload_id, 2, bytes(part2), "CRC32"}));
  UploadPartOutput p1 =
      run(client.upload_part({bucket, key, *created.upload_id, 1, bytes(part1), "CRC32"}));
  ASSERT_TRUE(p1.etag && p2.etag);
  EXPECT_EQ(p1.checksum_crc32, crc32_base64(bytes(part1).as_span()));
  EXPECT_EQ(p2.checksum_crc32, crc32_base64(bytes(part2).as_span()));

  // A part listed with a checksum other than its own is refused, and the upload stays open.
  CompleteMultipartUploadInput wrong{
      bucket,
      key,
      *created.upload_id,
      {{1, *p1.etag, p2.checksum_crc32}, {2, *p2.etag, p2.checksum_crc32}}};
  EXPECT_EQ(failure_code(client.complete_multipart_upload(std::move(wrong))), "InvalidPart");
  CompleteMultipartUploadInput unordered{
      bucket,
      key,
      *created.upload_id,
      {{2, *p2.etag, p2.checksum_crc32}, {1, *p1.etag, p1.checksum_crc32}}};
  EXPECT_EQ(failure_code(client.complete_multipart_upload(std::move(unordered))),
            "InvalidPartOrder");

  CompleteMultipartUploadOutput done = run(client.complete_multipart_upload(
      {bucket,
       key,
       *created.upload_id,
       {{1, *p1.etag, p1.checksum_crc32}, {2, *p2.etag, p2.checksum_crc32}}}));
  EXPECT_TRUE(done.etag && done.etag->ends_with("-2\""));
  ASSERT_TRUE(done.checksum_crc32);
  EXPECT_TRUE(done.checksum_crc32->ends_with("-2"));

  // The object is the two parts, kept as the store received them (not copied into one buffer).
  GetObjectOutput got = run(client.get_object({bucket, key, std::nullopt}));
  EXPECT_EQ(got.content_length, static_cast<int64_t>(part1.size() + part2.size()));
  EXPECT_EQ(run(read_all(*got.body)), part1 + part2);
  const json::Value objects = run(store().objects(bucket));
  EXPECT_GE(objects.as_array().front().find("buffers")->as_number().as_u64().value_or(0), 2u);
  EXPECT_EQ(objects.as_array().front().find("sse")->as_string(), "AES256");

  // Abort ends an upload; a second abort finds nothing.
  CreateMultipartUploadOutput other =
      run(client.create_multipart_upload({bucket, "aborted", std::nullopt, std::nullopt}));
  run(client.upload_part({bucket, "aborted", *other.upload_id, 1, bytes("x"), std::nullopt}));
  EXPECT_EQ(run(store().uploads(bucket)).as_array().size(), 1u);
  run(client.abort_multipart_upload({bucket, "aborted", *other.upload_id}));
  EXPECT_EQ(run(store().uploads(bucket)).as_array().size(), 0u);
  EXPECT_EQ(failure_code(client.abort_multipart_upload({bucket, "aborted", *other.upload_id})),
            "NoSuchUpload");
  EXPECT_EQ(failure_code(client.upload_part(
                {bucket, "aborted", *other.upload_id, 2, bytes("y"), std::nullopt})),
            "NoSuchUpload");
}

INSTANTIATE_TEST_SUITE_P(Styles, RequestKinds,
                         ::testing::Values(Style{"path", true}, Style{"virtual_host", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(S3Client, KeysWithDotSegmentsNameThemselves) {
  S3Client client(store().client_config());
  const std::string bucket = unique_bucket("dots");
  run(client.put_object({bucket, "b", bytes("plain"), std::nullopt, std::nullopt, std::nullopt}));
  for (const std::string key : {"a/../b", "./b", "a//b", "a/./b"}) {
    SCOPED_TRACE(key);
    run(client.put_object({bucket, key, bytes(key), std::nullopt, std::nullopt, std::nullopt}));
    GetObjectOutput got = run(client.get_object({bucket, key, std::nullopt}));
    EXPECT_EQ(run(read_all(*got.body)), key);
  }
  GetObjectOutput plain = run(client.get_object({bucket, "b", std::nullopt}));
  EXPECT_EQ(run(read_all(*plain.body)), "plain");
}

TEST(S3Client, ATransportOnTheRuntimesExecutor) {
  // Transfers driven by the server's own executor threads, and the transport let go of after its
  // last request (its idle connections closed with it).
  auto transport = std::make_shared<HttpTransport>(runtime::testing::loopback_runtime()->executor());
  S3ClientConfig config = store().client_config();
  config.transport = transport;
  const std::string bucket = unique_bucket("runtime");
  {
    S3Client client(config);
    run(client.put_object({bucket, "k", bytes(pattern(2 * 1024 * 1024, 7)), std::nullopt,
                           std::nullopt, std::nullopt}));
    GetObjectOutput got = run(client.get_object({bucket, "k", std::nullopt}));
    EXPECT_EQ(run(read_all(*got.body)), pattern(2 * 1024 * 1024, 7));
  }
  config.transport.reset();
  transport.reset();
  S3Client shared(store().client_config());
  EXPECT_EQ(run(shared.head_object({bucket, "k"})).content_length, 2 * 1024 * 1024);
}

TEST(S3Client, ListsEveryPage) {
  S3Client client(store().client_config());
  const std::string bucket = unique_bucket("list");
  for (int i = 0; i < 7; ++i) {
    run(client.put_object(
        {bucket, "p/" + std::to_string(i), bytes("x"), std::nullopt, std::nullopt, std::nullopt}));
  }
  run(client.put_object(
      {bucket, "q/outside", bytes("x"), std::nullopt, std::nullopt, std::nullopt}));
  std::vector<std::string> keys;
  std::vector<size_t> pages;
  std::optional<std::string> token;
  do {
    ListObjectsV2Output page = run(client.list_objects_v2({bucket, "p/", token, 3}));
    pages.push_back(page.contents.size());
    for (const auto& o : page.contents) keys.push_back(*o.key);
    token = page.is_truncated ? page.next_continuation_token : std::nullopt;
  } while (token);
  EXPECT_EQ(pages, (std::vector<size_t>{3, 3, 1}));
  EXPECT_EQ(keys, (std::vector<std::string>{"p/0", "p/1", "p/2", "p/3", "p/4", "p/5", "p/6"}));
}

TEST(S3Client, RetriesTransientFailuresAtMostThreeTimes) {
  struct Case {
    const char* name;
    const char* fault;  // applied to GetObject of the case's bucket
    std::string expected_code;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {"503 twice, then an answer", R"("status":503,"code":"SlowDown","times":2)", "", 3},
      {"500 always", R"("status":500,"code":"InternalError","times":-1)", "InternalError", 3},
      {"400 RequestTimeout", R"("status":400,"code":"RequestTimeout","times":1)", "", 2},
      {"429 once", R"("status":429,"code":"TooManyRequests","times":1)", "", 2},
      {"403 not retried", R"("status":403,"code":"AccessDenied","times":1)", "AccessDenied", 1},
      {"501 not retried", R"("status":501,"code":"NotImplemented","times":1)", "NotImplemented", 1},
  };
  S3Client client(store().client_config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bucket = unique_bucket("retry");
    run(client.put_object({bucket, "k", bytes("abc"), std::nullopt, std::nullopt, std::nullopt}));
    run(store().add_faults(fmt::format(R"([{{"op":"GetObject","bucket":"{}","kind":"status",{}}}])",
                                       bucket, c.fault)));
    EXPECT_EQ(failure_code(client.get_object({bucket, "k", std::nullopt})), c.expected_code);
    EXPECT_EQ(count_ops(run(store().requests(bucket)), "GetObject"), c.attempts);
  }
}

TEST(S3Client, TheRetryQuotaRunsOutAndComesBack) {
  S3ClientConfig config = store().client_config();
  config.retry.retry_quota = 12;  // two retries
  S3Client client(config);
  const std::string bucket = unique_bucket("quota");
  run(client.put_object({bucket, "k", bytes("abc"), std::nullopt, std::nullopt, std::nullopt}));
  run(store().add_faults(fmt::format(
      R"([{{"op":"GetObject","bucket":"{}","kind":"status","status":503,"code":"SlowDown","times":5}}])",
      bucket)));
  // Three attempts spend 10 tokens; the next failure finds 2 and is not retried.
  EXPECT_EQ(failure_code(client.get_object({bucket, "k", std::nullopt})), "SlowDown");
  EXPECT_EQ(failure_code(client.get_object({bucket, "k", std::nullopt})), "SlowDown");
  EXPECT_EQ(count_ops(run(store().requests(bucket)), "GetObject"), 4u);
  // Requests that succeed at once give a token back each: after 10, a retry is possible again.
  for (int i = 0; i < 10; ++i) run(client.head_object({bucket, "k"}));
  GetObjectOutput got = run(client.get_object({bucket, "k", std::nullopt}));
  EXPECT_EQ(run(read_all(*got.body)), "abc");
  EXPECT_EQ(count_ops(run(store().requests(bucket)), "GetObject"), 6u);
}

TEST(S3Client, StreamedBodiesAreSentOnceWithTheirLength) {
  S3Client client(store().client_config());
  const std::string bucket = unique_bucket("stream");
  auto stream_body = [](std::optional<uint64_t> length) {
    std::vector<storage::StreamItem> items;
    items.emplace_back(bytes("abc"));
    items.emplace_back(bytes(""));
    items.emplace_back(bytes(pattern(300000, 3)));
    return StreamBody{storage::stream_of(std::move(items)), length};
  };
  PutObjectInput known{bucket,       "known",      stream_body(300003),
                       std::nullopt, std::nullopt, std::nullopt};
  run(client.put_object(std::move(known)));
  GetObjectOutput got = run(client.get_object({bucket, "known", std::nullopt}));
  EXPECT_EQ(run(read_all(*got.body)), "abc" + pattern(300000, 3));

  // S3 wants the length of a body up front.
  PutObjectInput unknown{bucket,       "unknown",    stream_body(std::nullopt),
                         std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(failure_code(client.put_object(std::move(unknown))), "MissingContentLength");

  // A stream that fails fails the request, and it is not sent again.
  std::vector<storage::StreamItem> items;
  items.emplace_back(bytes("abc"));
  items.emplace_back(errors::Error("the producer broke"));
  PutObjectInput broken{
      bucket,       "broken",     StreamBody{storage::stream_of(std::move(items)), 10},
      std::nullopt, std::nullopt, std::nullopt};
  try {
    run(client.put_object(std::move(broken)));
    ADD_FAILURE() << "the broken body was accepted";
  } catch (const errors::Error& e) {
    EXPECT_NE(e.chain().find("the producer broke"), std::string::npos) << e.chain();
  }
  run(store().add_faults(fmt::format(
      R"([{{"op":"PutObject","bucket":"{}","kind":"status","status":503,"code":"ServiceUnavailable"}}])",
      bucket)));
  PutObjectInput once{bucket,       "once",       stream_body(300003),
                      std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(failure_code(client.put_object(std::move(once))), "ServiceUnavailable");
  const json::Value log = run(store().requests(bucket));
  size_t once_attempts = 0;
  for (const auto& e : log.as_array()) once_attempts += e.find("key")->as_string() == "once";
  EXPECT_EQ(once_attempts, 1u);
  // Signing a streamed body's hash is not possible.
  PutObjectInput signed_stream{bucket,       "signed",     stream_body(300003),   std::nullopt,
                               std::nullopt, std::nullopt, PayloadSigning::Signed};
  EXPECT_NE(failure_code(client.put_object(std::move(signed_stream))).find("UNSIGNED-PAYLOAD"),
            std::string::npos);
}

TEST(S3Client, ReadFaults) {
  S3Client client(store().client_config());
  const std::string bucket = unique_bucket("readfault");
  const std::string body = pattern(3 * 1024 * 1024, 4);
  run(client.put_object({bucket, "k", bytes(body), std::nullopt, std::nullopt, "CRC32"}));

  // A body cut after 1000 bytes ends with a transport error item after what did arrive.
  run(store().add_faults(
      fmt::format(R"([{{"op":"GetObject","bucket":"{}","kind":"cut","bytes":1000}}])", bucket)));
  GetObjectOutput cut = run(client.get_object({bucket, "k", "bytes=0-2000000"}));
  EXPECT_EQ(cut.content_length, 2000001);
  std::string received;
  std::optional<errors::Error> failure;
  while (true) {
    std::optional<storage::StreamItem> item = run(cut.body->next());
    if (!item) break;
    if (auto* e = std::get_if<errors::Error>(&*item)) {
      failure = *e;
      continue;
    }
    const auto& b = std::get<storage::Bytes>(*item);
    received.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  EXPECT_EQ(received, body.substr(0, 1000));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find<TransportError>(), nullptr) << failure->chain();

  // A store that leaves out Content-Range.
  run(store().add_faults(
      fmt::format(R"([{{"op":"GetObject","bucket":"{}","kind":"no-content-range"}}])", bucket)));
  GetObjectOutput bare = run(client.get_object({bucket, "k", "bytes=0-9"}));
  EXPECT_EQ(bare.content_range, std::nullopt);
  EXPECT_EQ(run(read_all(*bare.body)), body.substr(0, 10));

  // A whole object whose body does not match the CRC32 S3 gives for it ends with an error item.
  run(store().add_faults(
      fmt::format(R"([{{"op":"GetObject","bucket":"{}","kind":"wrong-checksum"}}])", bucket)));
  GetObjectOutput mismatched = run(client.get_object({bucket, "k", std::nullopt}));
  try {
    run(read_all(*mismatched.body));
    ADD_FAILURE() << "a body with the wrong checksum was read";
  } catch (const errors::Error& e) {
    EXPECT_NE(e.display().find("checksum mismatch"), std::string::npos) << e.chain();
  }

  // A body whose CRC32 is not the one sent is refused by the store, and not retried.
  S3Request put;
  put.method = "PUT";
  put.bucket = bucket;
  put.key = "bad-digest";
  put.headers = {{"x-amz-checksum-crc32", crc32_base64(bytes("other").as_span())}};
  put.body = bytes("body");
  put.payload = PayloadSigning::Signed;
  EXPECT_EQ(failure_code(client.send(std::move(put))), "BadDigest");

  // A 5xx before the head is retried for reads too.
  run(store().add_faults(fmt::format(
      R"([{{"op":"GetObject","bucket":"{}","kind":"status","status":502,"code":"BadGateway"}}])",
      bucket)));
  GetObjectOutput retried = run(client.get_object({bucket, "k", std::nullopt}));
  EXPECT_EQ(run(read_all(*retried.body)), body);
}

TEST(S3Client, LargeBodiesStreamBothWays) {
  S3Client client(store().client_config());
  const std::string bucket = unique_bucket("large");
  const std::string body = pattern(12 * 1024 * 1024 + 17, 5);
  run(client.put_object({bucket, "big", bytes(body), std::nullopt, std::nullopt, "CRC32"}));
  GetObjectOutput got = run(client.get_object({bucket, "big", std::nullopt}));
  // Read slowly: the transport pauses the connection while its buffer is full.
  std::string received;
  while (true) {
    std::optional<storage::StreamItem> item = run(got.body->next());
    if (!item) break;
    ASSERT_TRUE(std::holds_alternative<storage::Bytes>(*item));
    const auto& b = std::get<storage::Bytes>(*item);
    received.append(reinterpret_cast<const char*>(b.data()), b.size());
    if (received.size() % (4 * 1024 * 1024) < b.size()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
}

TEST(S3Client, ConcurrentRequestsAndAbandonedBodies) {
  S3Client client(store().client_config());
  const std::string bucket = unique_bucket("concurrent");
  const std::string body = pattern(3 * 1024 * 1024, 6);
  run(client.put_object({bucket, "k", bytes(body), std::nullopt, std::nullopt, std::nullopt}));
  // Bodies dropped after their first chunk: each transfer is cancelled, nothing leaks.
  for (int i = 0; i < 20; ++i) {
    GetObjectOutput got = run(client.get_object({bucket, "k", std::nullopt}));
    std::optional<storage::StreamItem> first = run(got.body->next());
    ASSERT_TRUE(first && std::holds_alternative<storage::Bytes>(*first));
  }
  // 24 reads at once share the transport.
  auto many = [](S3Client& c, std::string b,
                 size_t n) -> runtime::Future<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto results = std::make_shared<std::vector<std::string>>(n);
    auto left = std::make_shared<std::atomic<size_t>>(n);
    auto done = runtime::AsyncEvent::make();
    for (size_t i = 0; i < n; ++i) {
      auto one = [](S3Client& c, std::string b, std::shared_ptr<std::vector<std::string>> out,
                    size_t i) -> runtime::Future<void> {
        GetObjectInput input{b, "k", std::nullopt};
        GetObjectOutput got = co_await c.get_object(std::move(input));
        std::string text = co_await read_all(*got.body);
        (*out)[i] = std::move(text);
      };
      boost::asio::co_spawn(ex, one(c, b, results, i),
                            [left, done, results, i](std::exception_ptr e) {
                              if (e) (*results)[i] = "failed";
                              if (--*left == 0) done->set();
                            });
    }
    co_await done->wait();
    co_return *results;
  };
  const std::vector<std::string> got = run(many(client, bucket, 24));
  for (const auto& g : got) EXPECT_TRUE(g == body) << g.size();
}

TEST(S3Client, ErrorInsideA200CompletionIsRetried) {
  S3Client client(store().client_config());
  const std::string bucket = unique_bucket("complete200");
  CreateMultipartUploadOutput created =
      run(client.create_multipart_upload({bucket, "k", std::nullopt, std::nullopt}));
  UploadPartOutput p1 =
      run(client.upload_part({bucket, "k", *created.upload_id, 1, bytes("abc"), std::nullopt}));
  run(store().add_faults(fmt::format(
      R"([{{"op":"CompleteMultipartUpload","bucket":"{}","kind":"error-200","code":"InternalError"}}])",
      bucket)));
  run(client.complete_multipart_upload(
      {bucket, "k", *created.upload_id, {{1, *p1.etag, std::nullopt}}}));
  EXPECT_EQ(count_ops(run(store().requests(bucket)), "CompleteMultipartUpload"), 2u);
  GetObjectOutput got = run(client.get_object({bucket, "k", std::nullopt}));
  EXPECT_EQ(run(read_all(*got.body)), "abc");
}

TEST(S3Client, WrongKeysAndTokensAreRefused) {
  const std::string bucket = unique_bucket("auth");
  S3ClientConfig wrong_secret = store().client_config();
  wrong_secret.credentials = static_credentials(
      {std::string(testing::kAccessKey), "not-the-secret", std::nullopt, std::nullopt});
  EXPECT_EQ(failure_code(S3Client(wrong_secret).get_object({bucket, "k", std::nullopt})),
            "SignatureDoesNotMatch");
  S3ClientConfig unknown = store().client_config();
  unknown.credentials = static_credentials({"nobody", "x", std::nullopt, std::nullopt});
  EXPECT_EQ(failure_code(S3Client(unknown).get_object({bucket, "k", std::nullopt})),
            "InvalidAccessKeyId");
  S3ClientConfig wrong_region = store().client_config();
  wrong_region.region = "eu-west-1";
  EXPECT_EQ(failure_code(S3Client(wrong_region).get_object({bucket, "k", std::nullopt})),
            "AuthorizationHeaderMalformed");
  // Not retried: one attempt each. (A HEAD answer has no body: its error is named by status.)
  EXPECT_EQ(count_ops(run(store().requests(bucket)), "GetObject"), 3u);
  EXPECT_EQ(failure_code(S3Client(wrong_secret).head_object({bucket, "k"})), "Forbidden");

  // Temporary keys need their session token.
  const std::string id = "ASIA" + bucket.substr(bucket.size() - 8);
  run(store().admin(
      "POST", "/_admin/keys",
      fmt::format(R"({{"accessKeyId":"{}","secretAccessKey":"s","sessionToken":"t/+="}})", id)));
  S3ClientConfig with_token = store().client_config();
  with_token.credentials = static_credentials({id, "s", "t/+=", std::nullopt});
  S3Client temporary(with_token);
  run(temporary.put_object({bucket, "k", bytes("v"), std::nullopt, std::nullopt, std::nullopt}));
  const std::string url = run(temporary.presign_get_object(bucket, "k", 60s));
  EXPECT_NE(url.find("X-Amz-Security-Token=t%2F%2B%3D"), std::string::npos) << url;
  with_token.credentials = static_credentials({id, "s", "other", std::nullopt});
  EXPECT_EQ(failure_code(S3Client(with_token).get_object({bucket, "k", std::nullopt})),
            "InvalidToken");
}

// Runs curl and gives its output; `status` gets the HTTP status.
std::string curl(const std::string& args, int* status) {
  const std::string out_file =
      std::filesystem::temp_directory_path() / ("quorva-curl-" + unique_bucket("out"));
  const std::string cmd =
      fmt::format("curl -sS --noproxy '*' -o {} -w '%{{http_code}}' {}", out_file, args);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw errors::Error("cannot run curl");
  char buf[64] = {};
  const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  *status = std::atoi(std::string(buf, n).c_str());
  std::ifstream in(out_file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out_file);
  return body;
}

std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

TEST(S3Client, PresignedUrlsWorkWithCurl) {
  S3Client client(store().client_config());
  const std::string bucket = unique_bucket("presign");
  const auto file = std::filesystem::temp_directory_path() / ("quorva-presign-" + bucket);
  {
    std::ofstream out(file, std::ios::binary);
    out << "uploaded by curl";
  }
  int status = 0;
  // PUT through a presigned URL; then GET it back through another.
  const std::string put_url = run(client.presign_put_object(bucket, "dir/obj ect", 300s));
  EXPECT_NE(put_url.find("X-Amz-SignedHeaders=host&"), std::string::npos) << put_url;
  curl("-T " + file.string() + " " + shell_quoted(put_url), &status);
  EXPECT_EQ(status, 200);
  const std::string get_url = run(client.presign_get_object(bucket, "dir/obj ect", 300s));
  EXPECT_EQ(curl(shell_quoted(get_url), &status), "uploaded by curl");
  EXPECT_EQ(status, 200);
  // A URL signed for another key, or tampered with, is refused.
  std::string other = get_url;
  other.replace(other.find("obj%20ect"), 9, "obj%20ecT");
  curl(shell_quoted(other), &status);
  EXPECT_EQ(status, 403);
  std::string tampered = get_url;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  curl(shell_quoted(tampered), &status);
  EXPECT_EQ(status, 403);

  // A part through a presigned UploadPart URL, completed by the client.
  CreateMultipartUploadOutput created =
      run(client.create_multipart_upload({bucket, "parts", std::nullopt, std::nullopt}));
  const std::string part_url =
      run(client.presign_upload_part(bucket, "parts", *created.upload_id, 1, 300s));
  curl("-T " + file.string() + " " + shell_quoted(part_url), &status);
  EXPECT_EQ(status, 200);
  const json::Value uploads = run(store().uploads(bucket));
  ASSERT_EQ(uploads.as_array().size(), 1u);
  ASSERT_EQ(uploads.as_array()[0].find("parts")->as_array().size(), 1u);

  // Expired URLs are refused; S3 takes no lifetime above a week.
  const std::string short_url = run(client.presign_get_object(bucket, "dir/obj ect", 1s));
  std::this_thread::sleep_for(2100ms);
  curl(shell_quoted(short_url), &status);
  EXPECT_EQ(status, 403);
  EXPECT_THROW(run(client.presign_get_object(bucket, "k", std::chrono::hours(24 * 7) + 1s)),
               errors::Error);
  EXPECT_NO_THROW(run(client.presign_get_object(bucket, "k", std::chrono::hours(24 * 7))));
  std::filesystem::remove(file);
}

TEST(S3Client, CurlSignedRequestsAreAcceptedAndWrongKeysRefused) {
  // The store checks what curl's own SigV4 signs, so its checks are not only ours mirrored.
  const std::string bucket = unique_bucket("curlsig");
  const std::string sig = "--aws-sigv4 'aws:amz:us-east-1:s3' ";
  const std::string good = sig + "--user quorva-test-key:quorva-test-secret ";
  int status = 0;
  curl(good + "-X PUT --data-binary 'abc' " + shell_quoted(store().url + "/" + bucket + "/k"),
       &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(curl(good + shell_quoted(store().url + "/" + bucket + "/k"), &status), "abc");
  EXPECT_EQ(status, 200);
  curl(sig + "--user quorva-test-key:wrong " + shell_quoted(store().url + "/" + bucket + "/k"),
       &status);
  EXPECT_EQ(status, 403);
  // And what curl put, the client reads.
  S3Client client(store().client_config());
  GetObjectOutput got = run(client.get_object({bucket, "k", std::nullopt}));
  EXPECT_EQ(run(read_all(*got.body)), "abc");
}

TEST(S3Client, TransportFailuresAreRetriedThenReported) {
  S3ClientConfig config = store().client_config();
  // A port nothing listens on.
  config.endpoint_url = "http://127.0.0.1:9";
  S3Client client(config);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_code(client.head_object({"b", "k"})), "transport");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(S3Client, Timestamps) {
  EXPECT_EQ(parse_s3_timestamp("2009-10-12T17:50:30.000Z"),
            runtime::SystemTime(std::chrono::seconds(1255369830)));
  EXPECT_EQ(parse_s3_timestamp("2009-10-12T19:50:30.5+02:00"),
            runtime::SystemTime(std::chrono::seconds(1255369830) + 500ms));
  for (const char* bad : {"", "2009-10-12", "2009-13-12T17:50:30Z", "2009-02-30T00:00:00Z",
                          "2009-10-12T17:50:30", "2009-10-12T17:50:30.Z", "9999-10-12T17:50:30Z"}) {
    EXPECT_THROW(parse_s3_timestamp(bad), errors::Error) << bad;
  }
  // CRC32 of "hello world" is 0x0d4a1185.
  EXPECT_EQ(crc32_base64(bytes("hello world").as_span()), "DUoRhQ==");
  EXPECT_EQ(crc32_base64({}), "AAAAAA==");
}

}  // namespace s3_client_test
}  // namespace
}  // namespace quorva::aws_utils
