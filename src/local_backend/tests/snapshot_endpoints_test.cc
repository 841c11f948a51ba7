// The snapshot export and import endpoints over real HTTP on loopback, through the router over a
// whole application with its real export and import workers and local stores (SQLite and
// Postgres): each route's refusals (code, tag, message; nothing written), a requested export
// taken up by the worker and downloaded with a token and no key (the archive passes `unzip -t`),
// by id and by timestamp, its expiration and cancelling with their audit rows; two requests at
// once, tokens 299 and 300 s old, an export cancelled while its provider writes; one-shot CSV,
// JSONL, JSON and ZIP imports and their failures; staged uploads in parts sent out of order, at
// once and once again, confirm and cancel. In processes of their own: the part cap (413) with a
// small STORAGE_MAX_INTERMEDIATE_PART_SIZE, the staged upload and the download on our S3 test
// store, and a 1 GiB download and 1 GiB part.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keybroker/tokens.h"

#include "application/snapshot_import/import_run.h"
#include "aws_s3/storage.h"
#include "runtime/testing.h"
#include "application/tests/application_fixture.h"
#include "application/tests/audit_test_util.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "database/bootstrap_model/system_metadata.h"
#include "local_backend/tests/endpoint_fixture.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"
#include "model/exports/exports.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "storage/storage.h"

namespace quorva::local_backend {
namespace {
namespace snapshot_endpoints_test {

using common::http::testing::ClientRequest;
using common::http::testing::fetch;
using model::exports::Export;
using model::snapshot_imports::ImportState;

using testing::Answer;
using testing::answer_of;

// Every byte percent-escaped, for a query value.
std::string url_escape(const std::string& text) {
  std::string out;
  for (char ch : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  return out;
}

std::string json_text(const std::string& text) { return json::to_string(json::Value(text)); }

int sh(const std::string& command) {
  const int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Enough rows for an export to run for a while (seconds in the test build).
constexpr int kRunningExportRows = 20000;

constexpr std::string_view kNoKey =
    "The provided deploy key was invalid for this deployment. Double check that the environment "
    "this key was generated for matches the desired deployment.";

class SnapshotEndpointsTest : public testing::EndpointFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    serve(inputs(storages()), "app-test");
  }

  // `key` empty: no credential.
  Answer call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
              std::optional<std::string> key = std::nullopt,
              std::vector<std::string> headers = {"Content-Type: application/json"}) {
    ClientRequest req;
    req.method = std::move(method);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout_ms = 120000;
    const std::string k = key.value_or(admin_key_);
    if (!k.empty()) req.headers.push_back("Authorization: Quorva " + k);
    return answer_of(fetch(server_->url(path), req));
  }
  static void expect_refusal(const Answer& a, long status, const std::string& code,
                             const std::string& message) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.code(), code) << a.body;
    EXPECT_EQ(a.message(), message) << a.body;
  }

  std::vector<model::exports::ParsedExport> exports() {
    database::Transaction tx = begin();
    return run(model::exports::ExportsModel(tx).list());
  }
  std::vector<std::string> audit_rows_with(std::string_view word) {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    for (std::string& row : run(application::testing::audit_rows(tx))) {
      if (row.find(word) != std::string::npos) out.push_back(std::move(row));
    }
    return out;
  }
  // The export once the worker has completed it (or the test's time is up).
  Export wait_completed(const value::DeveloperDocumentId& id) {
    for (int i = 0; i < 1200; ++i) {
      for (const auto& e : exports()) {
        if (e.id().developer_id == id && e.value().state_name() == "completed") return e.value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the export did not complete";
    return exports().front().value();
  }
  // The export's row once its state is `state` (or the test's time is up).
  std::optional<Export> wait_state(const value::DeveloperDocumentId& id, std::string_view state) {
    for (int i = 0; i < 3000; ++i) {
      for (const auto& e : exports()) {
        if (e.id().developer_id == id && e.value().state_name() == state) return e.value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // The keys of the objects in export storage, sorted.
  std::vector<std::string> export_objects() {
    std::vector<std::string> out;
    for (const auto& listing :
         run(state_->application.application_storage().exports->list_objects(""))) {
      out.emplace_back(listing.key.as_str());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // `count` rows of about 500 bytes in `table`, by the one-shot import.
  void import_rows(const std::string& table, int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
      lines += fmt::format("{{\"body\":\"row {}\",\"pad\":\"{}\"}}\n", i, std::string(480, 'p'));
    }
    const Answer a = call("POST", "/api/import?format=jsonLines&tableName=" + table, lines,
                          std::nullopt, {});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  Answer send_part(const std::string& upload, int number, std::string bytes,
                   std::optional<std::string> key = std::nullopt) {
    return call("POST",
                "/api/import/upload_part?uploadToken=" + url_escape(upload) +
                    "&partNumber=" + std::to_string(number),
                std::move(bytes), key, {"Content-Type: application/octet-stream"});
  }
  // The parts (number, bytes) sent all at once, each on a connection of its own; their answers
  // in the same order.
  std::vector<Answer> send_parts_at_once(const std::string& upload,
                                         const std::vector<std::pair<int, std::string>>& parts) {
    std::vector<Answer> out(parts.size());
    std::vector<std::thread> senders;
    for (size_t i = 0; i < parts.size(); ++i) {
      senders.emplace_back([&, i] { out[i] = send_part(upload, parts[i].first, parts[i].second); });
    }
    for (std::thread& t : senders) t.join();
    return out;
  }
  static std::string finish_body(const std::string& import, const std::string& upload,
                                 const std::vector<std::string>& part_tokens) {
    std::string tokens;
    for (const std::string& t : part_tokens) tokens += (tokens.empty() ? "" : ",") + json_text(t);
    return R"({"import":)" + import + R"(,"uploadToken":)" + json_text(upload) +
           R"(,"partTokens":[)" + tokens + "]}";
  }
  // A staged JSONL import into `table` of three parts (the first two of `part_size` bytes, lines
  // running across the cuts): the second part is sent alone with other rows first, then all
  // three at once with the second again; finished with the tokens in part order and performed,
  // the table holds exactly the rows of the three parts.
  void staged_import_of_three_parts(const std::string& table, size_t part_size) {
    std::string text;
    std::vector<std::string> bodies;
    for (int i = 0; text.size() < 2 * part_size + 100; ++i) {
      bodies.push_back(fmt::format("row {:05}", i));
      text += fmt::format("{{\"body\":\"{}\",\"pad\":\"{}\"}}\n", bodies.back(),
                          std::string(900 + i % 200, 'q'));
    }
    const std::vector<std::pair<int, std::string>> parts = {
        {3, text.substr(2 * part_size)},
        {1, text.substr(0, part_size)},
        {2, text.substr(part_size, part_size)}};
    std::string stale;
    while (stale.size() < part_size) stale += "{\"body\":\"stale\"}\n";
    stale.resize(part_size);

    const std::string upload = call("POST", "/api/import/start_upload").string_member("uploadToken");
    ASSERT_FALSE(upload.empty());
    const Answer first_try = send_part(upload, 2, stale);
    ASSERT_EQ(first_try.status, 200) << first_try.body;
    const std::vector<Answer> answers = send_parts_at_once(upload, parts);
    std::vector<std::string> tokens(3);
    for (size_t i = 0; i < parts.size(); ++i) {
      ASSERT_EQ(answers[i].status, 200) << answers[i].body;
      ASSERT_TRUE(answers[i].json.is_string()) << answers[i].body;
      tokens[static_cast<size_t>(parts[i].first - 1)] = answers[i].json.as_string();
    }
    const Answer finished = call(
        "POST", "/api/import/finish_upload",
        finish_body(R"({"format":"jsonLines","tableName":")" + table + "\"}", upload, tokens));
    ASSERT_EQ(finished.status, 200) << finished.body;
    const std::string import_id = finished.string_member("importId");
    ASSERT_TRUE(std::holds_alternative<ImportState::WaitingForConfirmation>(
        import_state(import_id).v));
    ASSERT_EQ(call("POST", "/api/perform_import", R"({"importId":")" + import_id + "\"}").status,
              200);
    const ImportState done = import_state(import_id);
    ASSERT_TRUE(std::holds_alternative<ImportState::Completed>(done.v)) << done.debug_string();
    EXPECT_EQ(table_rows(table), bodies);
  }
  ImportState import_state(const std::string& id) {
    return run(application::snapshot_import::wait_for_import_worker(
                   state_->application.database(), common::identity::Identity::system(),
                   value::DeveloperDocumentId::from_str(id)))
        .value()
        .state;
  }
  // The user table's documents at the latest snapshot, as JSON without the system fields.
  std::vector<std::string> table_rows(const std::string& table) {
    database::Transaction tx = begin();
    std::vector<std::string> out;
    const auto by_id = tx.index().index_registry().by_id_indexes();
    for (const auto& entry : tx.table_mapping().iter()) {
      if (std::string(entry.name.as_str()) != table || !tx.table_mapping().is_active(entry.tablet_id))
        continue;
      const database::Database& db = state_->application.database();
      auto iterator = db.table_iterator(db.latest_ts_and_snapshot().first, 100);
      auto stream = iterator.stream_documents_in_table(entry.tablet_id, by_id.at(entry.tablet_id),
                                                       std::nullopt);
      while (auto doc = run(stream->next())) {
        const value::QuorvaValue* body = doc->value.value().get("body");
        out.push_back(body && body->as_string() ? std::string(body->as_string()->as_str()) : "?");
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(SnapshotEndpointsTest, ExportRequestDownloadExpireAndCancel) {
  // Rows to export, brought in by the one-shot import.
  const Answer imported = call("POST", "/api/import?format=csv&tableName=messages",
                               "author,body\nquorva,hello\napp,hi\n", std::nullopt,
                               {"Content-Type: text/csv"});
  ASSERT_EQ(imported.status, 200) << imported.body;

  // Refusals of the request; none leaves a row or an audit event.
  expect_refusal(call("POST", "/api/export/request/zip", std::nullopt, ""), 403, "BadDeployKey",
                 std::string(kNoKey));
  expect_refusal(call("POST", "/api/export/request/zip", std::nullopt, read_only_key_), 403,
                 "OperationNotPermitted",
                 "You do not have permission to perform this operation "
                 "(deployment:backups:create).");
  // A text that is no id, and the id of no component.
  const std::string unknown_component =
      value::DeveloperDocumentId(value::TableNumber::try_from(10001), value::InternalId()).encode();
  for (const std::string& component : {std::string("not-an-id"), unknown_component}) {
    const Answer bad = call("POST", "/api/export/request/zip?component=" + component);
    expect_refusal(bad, 500, "InternalServerError",
                   "Your request couldn't be completed. Try again later.");
  }
  EXPECT_TRUE(exports().empty());
  EXPECT_TRUE(audit_rows_with("export").empty());

  // One export at a time.
  const Answer requested = call("POST", "/api/export/request/zip");
  ASSERT_EQ(requested.status, 200) << requested.body;
  EXPECT_EQ(requested.body, "");
  expect_refusal(call("POST", "/api/export/request/zip?includeStorage=true"), 400,
                 "ExportInProgress", "There is already an export requested or in progress.");
  ASSERT_EQ(exports().size(), 1u);
  const value::DeveloperDocumentId id = exports().front().id().developer_id;
  const std::string id_text = id.encode();
  const std::vector<std::string> request_rows = audit_rows_with("request_export");
  ASSERT_EQ(request_rows.size(), 1u);
  for (const std::string& part : {"\"id\":\"" + id_text + "\"", std::string("\"format\":\"zip\""),
                                  std::string("\"requestor\":\"snapshot_export\""),
                                  std::string("\"component_id\":null")}) {
    EXPECT_NE(request_rows[0].find(part), std::string::npos) << request_rows[0] << " " << part;
  }

  const Export done = wait_completed(id);
  const auto& completed = std::get<Export::Completed>(done.state());
  const std::string ts = std::to_string(completed.start_ts.nanos());

  // A token for the id, then the download with it and no key.
  expect_refusal(call("POST", "/api/export/zip/" + id_text + "/token", std::nullopt, ""), 403,
                 "BadDeployKey", std::string(kNoKey));
  const Answer token_answer = call("POST", "/api/export/zip/" + id_text + "/token");
  ASSERT_EQ(token_answer.status, 200) << token_answer.body;
  EXPECT_EQ(token_answer.raw.header("content-type"), "application/json");
  const std::string token = token_answer.string_member("token");
  ASSERT_FALSE(token.empty());
  const Answer download =
      call("GET", "/api/export/zip/" + id_text + "?token=" + token, std::nullopt, "", {});
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.raw.header("content-disposition"),
            "attachment; filename=snapshot_app-test_" + ts + ".zip");
  EXPECT_EQ(download.raw.header("cache-control"), "private, max-age=2592000");
  EXPECT_EQ(download.raw.header("content-length"), std::to_string(download.body.size()));
  EXPECT_FALSE(download.raw.has_header("content-type"));
  EXPECT_EQ(download.body.size(), completed.size);
  const std::string zip_path = dir_.path() + "/download.zip";
  {
    std::ofstream out(zip_path, std::ios::binary);
    out << download.body;
  }
  EXPECT_EQ(sh("unzip -t " + zip_path), 0);
  EXPECT_EQ(sh("unzip -l " + zip_path + " | grep -q 'messages/documents.jsonl'"), 0);

  // By timestamp ("+" accepted) with a key, and the read-only key holds DownloadBackups.
  const Answer by_ts = call("GET", "/api/export/zip/+" + ts, std::nullopt, read_only_key_, {});
  EXPECT_EQ(by_ts.status, 200);
  EXPECT_EQ(by_ts.body, download.body);

  // The download's refusals.
  struct Case {
    std::string path;
    std::optional<std::string> key;
    long status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/api/export/zip/" + id_text, "", 403, "BadDeployKey", std::string(kNoKey)},
      {"/api/export/zip/" + ts + "?token=" + token, "", 403, "InvalidExportDownloadToken",
       "Invalid export download token"},
      {"/api/export/zip/" + id_text + "?token=garbage", "", 403, "InvalidExportDownloadToken",
       "Invalid export download token"},
      {"/api/export/zip/-5", std::nullopt, 400, "BadSnapshotId",
       "Snapshot Id did not parse to an ID."},
      {"/api/export/zip/abc", std::nullopt, 400, "BadSnapshotId",
       "Snapshot Id did not parse to an ID."},
      {"/api/export/zip/18446744073709551616", std::nullopt, 400, "BadSnapshotId",
       "Snapshot Id did not parse to an ID."},
      {"/api/export/zip/12345", std::nullopt, 404, "ExportNotFound",
       "The requested export 12345 was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expect_refusal(call("GET", c.path, std::nullopt, c.key, {}), c.status, c.code, c.message);
  }
  // A token for a reference that names no export is issued; its download is 404.
  const std::string other_token = call("POST", "/api/export/zip/777/token").string_member("token");
  expect_refusal(call("GET", "/api/export/zip/777?token=" + other_token, std::nullopt, "", {}),
                 404, "ExportNotFound", "The requested export 777 was not found");

  // Expiration: a time in the past is taken as is, in ms (rounded down) in the audit row.
  const std::string generic = "Your request couldn't be completed. Try again later.";
  expect_refusal(call("POST", "/api/export/set_expiration/" + id_text,
                      R"({"expirationTsNs": 1})", read_only_key_),
                 403, "OperationNotPermitted",
                 "You do not have permission to perform this operation "
                 "(deployment:backups:delete).");
  expect_refusal(call("POST", "/api/export/set_expiration/nope", R"({"expirationTsNs": 1})"), 500,
                 "InternalServerError", generic);
  EXPECT_EQ(call("POST", "/api/export/set_expiration/" + id_text, R"({"expirationTsNs": "1"})")
                .code(),
            "BadJsonBody");
  const Answer expired =
      call("POST", "/api/export/set_expiration/" + id_text, R"({"expirationTsNs": 1999999})");
  EXPECT_EQ(expired.status, 200) << expired.body;
  EXPECT_EQ(std::get<Export::Completed>(exports().front().value().state()).expiration_ts, 1999999u);
  const std::vector<std::string> expiration_rows = audit_rows_with("set_export_expiration");
  ASSERT_EQ(expiration_rows.size(), 1u);
  const std::string& expiration_row = expiration_rows[0];
  // 1 ms as the stored Int64 (little-endian bytes).
  EXPECT_NE(expiration_row.find("\"expiration_ts_ms\":{\"$integer\":\"AQAAAAAAAAA=\"}"),
            std::string::npos)
      << expiration_row;
  EXPECT_NE(expiration_rows[0].find(id_text), std::string::npos) << expiration_rows[0];
  // A completed export cannot be canceled.
  expect_refusal(call("POST", "/api/export/cancel/" + id_text), 500, "InternalServerError",
                 generic);

  // A new request is accepted once the first has completed; cancelled, it stays incomplete. The
  // worker may take the row up meanwhile (the cancel then conflicts with it, 503, instead of
  // overwriting its change, and is sent again) or even complete it (500): then another is asked.
  std::optional<value::DeveloperDocumentId> second;
  Answer canceled;
  for (int attempt = 0; attempt < 10 && canceled.status != 200; ++attempt) {
    ASSERT_EQ(call("POST", "/api/export/request/zip?includeStorage=true").status, 200);
    second.reset();
    for (const auto& e : exports()) {
      if (e.value().state_name() == "requested" || e.value().state_name() == "in_progress")
        second = e.id().developer_id;
    }
    if (!second) continue;  // completed already
    canceled = call("POST", "/api/export/cancel/" + second->encode());
    for (int i = 0; i < 20 && canceled.code() == "OptimisticConcurrencyControlFailure"; ++i) {
      canceled = call("POST", "/api/export/cancel/" + second->encode());
    }
  }
  ASSERT_EQ(canceled.status, 200) << canceled.body;
  EXPECT_EQ(audit_rows_with("cancel_export"),
            std::vector<std::string>{"cancel_export {\"id\":\"" + second->encode() + "\"}"});
  expect_refusal(call("GET", "/api/export/zip/" + second->encode(), std::nullopt, std::nullopt, {}),
                 400, "ExportNotComplete",
                 "The requested export " + second->encode() + " has not completed");
  expect_refusal(call("POST", "/api/export/set_expiration/" + second->encode(),
                      R"({"expirationTsNs": 1})"),
                 500, "InternalServerError", generic);
  EXPECT_FALSE(audit_rows_with("zip_with_storage").empty());

  // The object gone from storage.
  run(state_->application.application_storage().exports->delete_object(completed.zip_object_key));
  expect_refusal(call("GET", "/api/export/zip/" + id_text, std::nullopt, std::nullopt, {}), 404,
                 "ExportNotFound",
                 "The requested export " + ts + "/ObjectKey(\"" +
                     completed.zip_object_key.as_str() + "\") was not found");
}

TEST_P(SnapshotEndpointsTest, ConcurrentRequestsTokenAgesAndCancelWhileRunning) {
  import_rows("messages", kRunningExportRows);

  // Two requests at once: one row is written. The other is refused, by the state lookup when it
  // runs after the first commit, else by its own commit's conflict with the first's row.
  std::vector<Answer> answers(2);
  {
    std::vector<std::thread> callers;
    for (Answer& a : answers) {
      callers.emplace_back([&a, this] { a = call("POST", "/api/export/request/zip"); });
    }
    for (std::thread& t : callers) t.join();
  }
  std::sort(answers.begin(), answers.end(),
            [](const Answer& a, const Answer& b) { return a.status < b.status; });
  EXPECT_EQ(answers[0].status, 200) << answers[0].body;
  if (answers[1].code() == "ExportInProgress") {
    expect_refusal(answers[1], 400, "ExportInProgress",
                   "There is already an export requested or in progress.");
  } else {
    EXPECT_EQ(answers[1].code(), "OptimisticConcurrencyControlFailure") << answers[1].body;
  }
  ASSERT_EQ(exports().size(), 1u);
  EXPECT_EQ(audit_rows_with("request_export").size(), 1u);
  const value::DeveloperDocumentId first = exports().front().id().developer_id;
  const auto started = std::chrono::steady_clock::now();
  const Export done = wait_completed(first);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::vector<std::string> archives = export_objects();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(archives[0], std::get<Export::Completed>(done.state()).zip_object_key.as_str());

  // Tokens issued 299 and 300 seconds before the download, on a test runtime's clock set back
  // (the server checks against the wall clock). A try whose download crossed a second boundary
  // is made again.
  const std::string id_text = first.encode();
  auto download_at_age = [&](int age) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto now = std::chrono::system_clock::now();
      const auto whole = std::chrono::floor<std::chrono::seconds>(now);
      if (now - whole > std::chrono::milliseconds(500)) {
        std::this_thread::sleep_until(whole + std::chrono::seconds(1));
        continue;
      }
      auto clock = runtime::TestRuntime::make(0, whole - std::chrono::seconds(age));
      const std::string token =
          keybroker::issue_export_download_token(broker_, *clock, id_text, 0, std::nullopt);
      Answer a = call("GET", "/api/export/zip/" + id_text + "?token=" + token, std::nullopt, "", {});
      if (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) == whole) {
        return a;
      }
    }
    ADD_FAILURE() << "no download within one second";
    return Answer{};
  };
  const Answer at_299 = download_at_age(299);
  EXPECT_EQ(at_299.status, 200) << at_299.body;
  EXPECT_EQ(at_299.body.size(), std::get<Export::Completed>(done.state()).size);
  expect_refusal(download_at_age(300), 403, "ExportDownloadTokenExpired",
                 "This download link has expired. Please retry the download.");

  // A second export cancelled while the worker writes its archive: the partial archive, in
  // export storage while the provider runs, goes with it, and nothing is completed later.
  ASSERT_EQ(call("POST", "/api/export/request/zip").status, 200);
  std::optional<value::DeveloperDocumentId> second;
  for (const auto& e : exports()) {
    if (e.id().developer_id != first) second = e.id().developer_id;
  }
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(wait_state(*second, "in_progress").has_value());
  bool writing = false;
  for (int i = 0; i < 1000 && !writing; ++i) {
    writing = export_objects().size() == 2;
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(writing) << "the provider's archive never appeared";
  Answer canceled = call("POST", "/api/export/cancel/" + second->encode());
  for (int i = 0; i < 20 && canceled.code() == "OptimisticConcurrencyControlFailure"; ++i) {
    canceled = call("POST", "/api/export/cancel/" + second->encode());
  }
  ASSERT_EQ(canceled.status, 200) << canceled.body << " (the export may have completed first)";
  bool dropped = false;
  for (int i = 0; i < 1000 && !dropped; ++i) {
    dropped = export_objects() == archives;
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dropped) << "the canceled export's archive is still being written";
  // Twice the time the whole export took: a provider left running would have finished by now.
  std::this_thread::sleep_for(2 * took);
  EXPECT_EQ(export_objects(), archives);
  EXPECT_TRUE(wait_state(*second, "canceled").has_value());

  // The worker is free for the next one.
  ASSERT_EQ(call("POST", "/api/export/request/zip").status, 200);
  std::optional<value::DeveloperDocumentId> third;
  for (const auto& e : exports()) {
    if (e.value().state_name() == "requested" || e.value().state_name() == "in_progress")
      third = e.id().developer_id;
  }
  ASSERT_TRUE(third.has_value());
  (void)wait_completed(*third);
  EXPECT_EQ(export_objects().size(), 2u);
}

TEST_P(SnapshotEndpointsTest, ImportsOneShotAndStaged) {
  // The argument refusals of the one-shot import; none writes a table or a record.
  struct Case {
    std::string query;
    std::optional<std::string> key;
    long status;
    std::string code;
    std::string message;  // a prefix
  };
  const std::vector<Case> cases = {
      {"format=csv&tableName=t", "", 403, "BadDeployKey", std::string(kNoKey)},
      {"format=csv&tableName=t", read_only_key_, 403, "OperationNotPermitted",
       "You do not have permission to perform this operation (deployment:backups:import)."},
      {"format=zip&tableName=t", std::nullopt, 400, "InvalidName",
       "ZIP import cannot have table name"},
      {"format=zip&tableName=", std::nullopt, 400, "ImportInvalidName", "invalid table name : "},
      {"format=csv", std::nullopt, 400, "InvalidName", "CSV import requires table name"},
      {"format=jsonLines", std::nullopt, 400, "InvalidName", "JSONL import requires table name"},
      {"format=jsonArray", std::nullopt, 400, "InvalidName", "JSON import requires table name"},
      {"format=xml&tableName=t", std::nullopt, 400, "BadQueryArgs",
       "Failed to deserialize query string: format: unknown variant `xml`"},
      {"format=csv&tableName=t&mode=merge", std::nullopt, 400, "BadQueryArgs",
       "Failed to deserialize query string: mode: unknown variant `merge`"},
      {"tableName=t", std::nullopt, 400, "BadQueryArgs",
       "Failed to deserialize query string: missing field `format`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = call("POST", "/api/import?" + c.query, "a\n1\n", c.key, {});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code(), c.code) << a.body;
    EXPECT_TRUE(a.message().starts_with(c.message)) << a.body;
  }
  EXPECT_TRUE(table_rows("t").empty());

  // One-shot CSV into the root, an empty component path being the root too.
  const Answer csv = call("POST", "/api/import?format=csv&tableName=messages&componentPath=",
                          "author,body\nquorva,hello\napp,hi\n", std::nullopt, {});
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.body, R"({"numWritten":2})");
  EXPECT_EQ(table_rows("messages"), (std::vector<std::string>{"hello", "hi"}));
  // requireEmpty (the default) refuses a table with rows; the failure names it.
  const Answer again = call("POST", "/api/import?format=csv&tableName=messages",
                            "author,body\nquorva,more\n", std::nullopt, {});
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(again.code(), "ImportFailed");
  EXPECT_NE(again.message().find("messages"), std::string::npos) << again.body;
  // A row the reader refuses fails the import; the table keeps its rows.
  const Answer bad_row = call("POST", "/api/import?format=jsonLines&tableName=messages&mode=append",
                              "{\"body\":\"ok\"}\n{not json\n", std::nullopt, {});
  EXPECT_EQ(bad_row.status, 400) << bad_row.body;
  EXPECT_EQ(bad_row.code(), "ImportFailed");
  EXPECT_EQ(table_rows("messages"), (std::vector<std::string>{"hello", "hi"}));

  // Staged: three parts, sent out of order and one of them twice.
  expect_refusal(call("POST", "/api/import/start_upload", std::nullopt, ""), 403, "BadDeployKey",
                 std::string(kNoKey));
  const Answer started = call("POST", "/api/import/start_upload");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string upload = started.string_member("uploadToken");
  auto part = [&](int number, std::string bytes, std::optional<std::string> key = std::nullopt) {
    return send_part(upload, number, std::move(bytes), std::move(key));
  };
  expect_refusal(part(0, std::string(1 << 20, 'x'), ""), 403, "BadDeployKey", std::string(kNoKey));
  expect_refusal(part(0, "x", read_only_key_), 403, "OperationNotPermitted",
                 "You do not have permission to perform this operation "
                 "(deployment:backups:import).");
  EXPECT_EQ(part(70000, "x").code(), "BadQueryArgs");
  const Answer p2 = part(2, "{\"body\":\"third\"}\n");
  const Answer p0_stale = part(0, "{\"body\":\"stale\"}\n");
  const Answer p1 = part(1, "{\"body\":\"second\"}\n");
  const Answer p0 = part(0, "{\"body\":\"first\"}\n");
  for (const Answer* a : {&p2, &p0_stale, &p1, &p0}) ASSERT_EQ(a->status, 200) << a->body;
  ASSERT_TRUE(p0.json.is_string());
  const std::string tokens = "[" + p0.body + "," + p1.body + "," + p2.body + "]";
  const std::string finish_body = R"({"import":{"format":"jsonLines","tableName":"notes"},)"
                                  R"("uploadToken":)" +
                                  json_text(upload) + R"(,"partTokens":)" + tokens +
                                  "}";
  EXPECT_EQ(call("POST", "/api/import/finish_upload", finish_body, read_only_key_).code(),
            "OperationNotPermitted");
  EXPECT_EQ(call("POST", "/api/import/finish_upload",
                 R"({"import":{"format":"zip","tableName":"notes"},"uploadToken":"u",)"
                 R"("partTokens":[]})")
                .message(),
            "ZIP import cannot have table name");
  const Answer finished = call("POST", "/api/import/finish_upload", finish_body);
  ASSERT_EQ(finished.status, 200) << finished.body;
  const std::string import_id = finished.string_member("importId");
  EXPECT_TRUE(std::holds_alternative<ImportState::WaitingForConfirmation>(
      import_state(import_id).v));
  for (const char* route : {"/api/perform_import", "/api/cancel_import"}) {
    expect_refusal(call("POST", route, R"({"importId":"nope"})"), 400, "InvalidImport",
                   "invalid import id nope");
  }
  ASSERT_EQ(call("POST", "/api/perform_import", R"({"importId":")" + import_id + "\"}").status,
            200);
  EXPECT_TRUE(std::holds_alternative<ImportState::Completed>(import_state(import_id).v));
  EXPECT_EQ(table_rows("notes"), (std::vector<std::string>{"first", "second", "third"}));

  // A staged import cancelled while it waits ends failed and writes nothing.
  const std::string upload2 = call("POST", "/api/import/start_upload").string_member("uploadToken");
  const std::string finish2 = R"({"import":{"format":"csv","tableName":"later"},"uploadToken":)" +
                              json_text(upload2) + R"(,"partTokens":[]})";
  const std::string id2 = call("POST", "/api/import/finish_upload", finish2).string_member("importId");
  ASSERT_FALSE(id2.empty());
  (void)import_state(id2);
  EXPECT_EQ(call("POST", "/api/cancel_import", R"({"importId":")" + id2 + "\"}").status, 200);
  const ImportState ended = import_state(id2);
  ASSERT_TRUE(std::holds_alternative<ImportState::Failed>(ended.v)) << ended.debug_string();
  EXPECT_EQ(std::get<ImportState::Failed>(ended.v).error_message, "Import canceled");
  EXPECT_TRUE(table_rows("later").empty());

  // Three parts at once, one of them sent before with other bytes.
  staged_import_of_three_parts("parallel", 64 * 1024);
}

TEST_P(SnapshotEndpointsTest, OneShotJsonJsonlAndZip) {
  // A ZIP archive of one table written by Python's zipfile, and the same archive cut short.
  const std::string script = dir_.path() + "/make_zip.py";
  const std::string zip_path = dir_.path() + "/import.zip";
  {
    std::ofstream out(script);
    out << "import sys, zipfile\n"
           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
           "    z.writestr('zipped/documents.jsonl', '{\"body\": \"z1\"}\\n{\"body\": \"z2\"}\\n')\n";
  }
  ASSERT_EQ(sh("python3 '" + script + "' '" + zip_path + "'"), 0);
  std::string zip;
  {
    std::ifstream in(zip_path, std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(zip.size(), 30u);
  struct Case {
    std::string query;
    std::string body;
    std::string table;
    bool ok;
    std::vector<std::string> rows;  // the table's rows afterwards
  };
  const std::vector<Case> cases = {
      {"format=jsonLines&tableName=lines", "{\"body\":\"l1\"}\n{\"body\":\"l2\"}\n", "lines",
       true, {"l1", "l2"}},
      {"format=jsonArray&tableName=arrays", R"([{"body":"a1"},{"body":"a2"},{"body":"a3"}])",
       "arrays", true, {"a1", "a2", "a3"}},
      {"format=zip", zip, "zipped", true, {"z1", "z2"}},
      // A JSON array cut short writes nothing; the archive cut short (its central directory
      // gone) leaves the table as it was.
      {"format=jsonArray&tableName=broken", R"([{"body":"a1"},{"body":)", "broken", false, {}},
      {"format=zip&mode=replace", zip.substr(0, zip.size() - 30), "zipped", false, {"z1", "z2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = call("POST", "/api/import?" + c.query, c.body, std::nullopt, {});
    if (c.ok) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, fmt::format(R"({{"numWritten":{}}})", c.rows.size()));
    } else {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_EQ(a.code(), "ImportFailed") << a.body;
      EXPECT_FALSE(a.message().empty()) << a.body;
    }
    EXPECT_EQ(table_rows(c.table), c.rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, SnapshotEndpointsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

// Run under the `s3_store` fixture (its own ctest entry): snapshot imports and exports in a bucket
// of this test alone on our S3 test store, the other stores local. With QUORVA_S3_PEER set, under
// the `s3rver` fixture, which keeps only its fixed buckets: then under a prefix of this test's
// own in one of them.
class SnapshotEndpointsS3 : public SnapshotEndpointsTest {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    const bool peer = std::getenv("QUORVA_S3_PEER") != nullptr;
    const char* variable = peer ? "QUORVA_TEST_S3RVER_URL_FILE" : "QUORVA_TEST_S3_URL_FILE";
    const char* file = std::getenv(variable);
    ASSERT_NE(file, nullptr) << variable << " is not set: run under ctest";
    std::string url;
    std::ifstream(file) >> url;
    ASSERT_FALSE(url.empty());
    ::setenv("S3_ENDPOINT_URL", url.c_str(), 1);
    application::ApplicationStorage storage = storages();
    const std::string unique = runtime::format_uuid(od_->rt->new_uuid_v4());
    const std::string bucket = peer ? "quorva-exports" : "quorva-snapshots-" + unique;
    const std::string prefix = peer ? unique + "/" : "";
    storage.snapshot_imports =
        run(aws_s3::S3Storage::new_with_prefix(bucket, prefix + "imports/", od_->rt));
    storage.exports = run(aws_s3::S3Storage::new_with_prefix(bucket, prefix + "exports/", od_->rt));
    serve(inputs(std::move(storage)), "app-test");
  }
};

TEST_P(SnapshotEndpointsS3, StagedUploadAndDownload) {
  // Parts of 5 MiB, the least S3 takes for every part but the last.
  staged_import_of_three_parts("parallel", 5 * 1024 * 1024);

  // The export's archive streamed back from the bucket with a token and no key.
  ASSERT_EQ(call("POST", "/api/export/request/zip").status, 200);
  const value::DeveloperDocumentId id = exports().front().id().developer_id;
  const Export done = wait_completed(id);
  const std::string token =
      call("POST", "/api/export/zip/" + id.encode() + "/token").string_member("token");
  const Answer download =
      call("GET", "/api/export/zip/" + id.encode() + "?token=" + token, std::nullopt, "", {});
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body.size(), std::get<Export::Completed>(done.state()).size);
  EXPECT_EQ(download.raw.header("content-length"), std::to_string(download.body.size()));
  const std::string zip_path = dir_.path() + "/download.zip";
  {
    std::ofstream out(zip_path, std::ios::binary);
    out << download.body;
  }
  EXPECT_EQ(sh("unzip -t " + zip_path), 0);
  EXPECT_EQ(sh("unzip -l " + zip_path + " | grep -q 'parallel/documents.jsonl'"), 0);
}

TEST_P(SnapshotEndpointsS3, ExportsReimportAndDamagedArchivesChangeNothing) {
  import_rows("notes", 30);
  const std::vector<std::string> notes = table_rows("notes");
  ASSERT_EQ(notes.size(), 30u);
  // Two exports in turn, each downloaded from the bucket: the same entries.
  std::vector<std::string> archives;
  std::vector<std::string> listings;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::set<std::string> earlier;
    for (const auto& e : exports()) earlier.insert(e.id().developer_id.encode());
    ASSERT_EQ(call("POST", "/api/export/request/zip?includeStorage=true").status, 200);
    std::optional<value::DeveloperDocumentId> requested;
    for (const auto& e : exports()) {
      if (!earlier.contains(e.id().developer_id.encode())) requested = e.id().developer_id;
    }
    ASSERT_TRUE(requested.has_value());
    const value::DeveloperDocumentId id = *requested;
    (void)wait_completed(id);
    const std::string token =
        call("POST", "/api/export/zip/" + id.encode() + "/token").string_member("token");
    const Answer download =
        call("GET", "/api/export/zip/" + id.encode() + "?token=" + token, std::nullopt, "", {});
    ASSERT_EQ(download.status, 200) << download.body;
    const std::string zip_path = dir_.path() + "/export-" + std::to_string(round) + ".zip";
    {
      std::ofstream out(zip_path, std::ios::binary);
      out << download.body;
    }
    EXPECT_EQ(sh("unzip -t " + zip_path + " > /dev/null"), 0);
    const std::string list_path = zip_path + ".list";
    ASSERT_EQ(sh("unzip -Z1 " + zip_path + " > " + list_path), 0);
    std::ifstream in(list_path);
    listings.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    archives.push_back(download.body);
  }
  EXPECT_EQ(listings[0], listings[1]);
  EXPECT_NE(listings[0].find("notes/documents.jsonl"), std::string::npos) << listings[0];
  EXPECT_NE(listings[0].find("_storage/documents.jsonl"), std::string::npos) << listings[0];

  // The archive, damaged, fails the one-shot import through the bucket and leaves the table as
  // it was; whole, it replaces the table with the same rows.
  ASSERT_EQ(call("POST", "/api/import?format=jsonLines&tableName=notes&mode=append",
                 "{\"body\":\"later\"}\n", std::nullopt, {})
                .status,
            200);
  const std::vector<std::string> grown = table_rows("notes");
  ASSERT_EQ(grown.size(), 31u);
  const std::string& archive = archives[1];
  std::string bad_crc = archive;
  bad_crc[archive.find("notes/documents.jsonl") + 40] ^= 0x55;
  for (const std::string& damaged : {archive.substr(0, archive.size() - 22), bad_crc}) {
    const Answer a = call("POST", "/api/import?format=zip&mode=replace", damaged, std::nullopt, {});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.code(), "ImportFailed") << a.body;
    EXPECT_EQ(table_rows("notes"), grown);
  }
  const Answer a = call("POST", "/api/import?format=zip&mode=replace", archive, std::nullopt, {});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(table_rows("notes"), notes);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SnapshotEndpointsS3, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

// Run in a process of its own (its own ctest entry, with a small ASan quarantine so that freed
// buffers do not count as held memory): a 1 GiB archive downloaded at flat memory, and a part
// declared 1 GiB long refused before the handler reads any of it.
class SnapshotLargeBodies : public SnapshotEndpointsTest {
 protected:
  // The process's resident and peak resident kilobytes.
  static std::pair<long, long> rss_kb() {
    std::ifstream in("/proc/self/status");
    long rss = 0, peak = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
      if (line.starts_with("VmHWM:")) peak = std::stol(line.substr(6));
    }
    return {rss, peak};
  }
  // Sends `head` on a new connection, then up to `body` bytes of zeros as fast as the server
  // takes them, until its answer has come (for up to 60 s): the answer's status line, head and
  // JSON body, and the body bytes sent before it came.
  std::pair<std::string, uint64_t> send_until_answered(const std::string& head, uint64_t body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string zeros(64 * 1024, '\0');
    std::string got;
    uint64_t sent = 0;
    bool sending = body > 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && got.find('}') == std::string::npos) {
      pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLIN) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      } else if (sending && (p.revents & POLLOUT)) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(zeros.size(), body - sent));
        const ssize_t n = ::send(fd, zeros.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<uint64_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sending = false;
        if (sent == body) sending = false;
      } else if (p.revents & (POLLERR | POLLHUP)) {
        break;
      }
    }
    ::close(fd);
    return {got, sent};
  }
};

TEST_P(SnapshotLargeBodies, GibDownloadAtFlatMemoryAndGibPartRefusedUnread) {
  constexpr uint64_t kGib = uint64_t{1} << 30;
  // The growth of the peak resident size while curl downloads, into nothing, a completed export
  // whose archive is a file of `size` bytes in the local export store (sparse: no disk).
  const storage::StoragePtr& store = state_->application.application_storage().exports;
  auto download_growth_kb = [&](uint64_t size) -> long {
    const storage::ObjectKey key = storage::ObjectKey::try_from("export-" + std::to_string(size));
    run(store->put_object(key, storage::Bytes(std::string("x"))));
    EXPECT_EQ(::truncate(store->fully_qualified_key(key).as_str().c_str(), static_cast<off_t>(size)),
              0);
    database::Transaction tx = begin();
    const sync_types::Timestamp ts = tx.begin_timestamp().ts();
    const Export row = Export::requested(model::exports::ExportFormat{false},
                                         model::exports::ComponentId::root(),
                                         model::exports::ExportRequestor::SnapshotExport, 0)
                           .in_progress(ts)
                           .completed(ts, ts, key, size);
    const value::DeveloperDocumentId id =
        run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                .insert(model::exports::ExportsTable::table_name(), row.to_object()))
            .developer_id;
    (void)run(od_->db->commit_with_write_source(std::move(tx), "test"));
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = rss_kb().first;
    const std::string out = dir_.path() + "/curl.out";
    EXPECT_EQ(sh("curl -s --noproxy '*' -o /dev/null -w '%{http_code} %{size_download}' -H "
                 "'Authorization: Quorva " + admin_key_ + "' '" +
                 server_->url("/api/export/zip/" + id.encode()) + "' > '" + out + "'"),
              0);
    const long peak = rss_kb().second;
    std::string written;
    std::getline(std::ifstream(out), written);
    EXPECT_EQ(written, "200 " + std::to_string(size));
    return peak - before;
  };
  // Eight times the bytes take no more memory: the archive streams through.
  const long small = download_growth_kb(kGib / 8);
  const long large = download_growth_kb(kGib);
  std::printf("peak resident size grew by %ld kB downloading 128 MiB, %ld kB downloading 1 GiB\n",
              small, large);
  EXPECT_LT(large, small + 64 * 1024);
  EXPECT_LT(large, 256 * 1024);

  // A part of 1 GiB from a caller without a key: refused by the handler before it reads the
  // body. A client that waits for "100 Continue" sends none of it; one that sends it at once has
  // at most the connection's drain (1 MiB) and the sockets' buffers taken before the answer.
  const std::string part_head =
      "POST /api/import/upload_part?uploadToken=u&partNumber=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(kGib) + "\r\n";
  struct Case {
    std::string extra_headers;
    uint64_t body;
    std::string status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"Expect: 100-continue\r\n", 0, "HTTP/1.1 403", "\"BadDeployKey\""},
      {"", kGib, "HTTP/1.1 403", "\"BadDeployKey\""},
      // An admin's part above the cap: 413 before the body too.
      {"Expect: 100-continue\r\nAuthorization: Quorva " + admin_key_ + "\r\n", 0,
       "HTTP/1.1 413", "\"ImportPartTooLarge\""},
      {"Authorization: Quorva " + admin_key_ + "\r\n", kGib, "HTTP/1.1 413",
       "\"ImportPartTooLarge\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra_headers + std::to_string(c.body));
    const auto [answer, sent] = send_until_answered(part_head + c.extra_headers + "\r\n", c.body);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_NE(answer.find(c.code), std::string::npos) << answer;
    EXPECT_LT(sent, uint64_t{64} << 20) << "body bytes sent before the answer";
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SnapshotLargeBodies,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

// Run with STORAGE_MAX_INTERMEDIATE_PART_SIZE=1000.
class SnapshotPartCap : public SnapshotEndpointsTest {};

TEST_P(SnapshotPartCap, PartsAboveTheCapAre413) {
  const std::string upload = call("POST", "/api/import/start_upload").string_member("uploadToken");
  const std::string escaped = url_escape(upload);
  auto part = [&](std::string bytes, std::vector<std::string> headers) {
    return call("POST", "/api/import/upload_part?partNumber=1&uploadToken=" + escaped,
                std::move(bytes), std::nullopt, std::move(headers));
  };
  const std::string message = "An import part may hold at most 1000 bytes";
  // Declared longer than the cap: refused before the body is read.
  expect_refusal(part(std::string(2000, 'x'), {}), 413, "ImportPartTooLarge", message);
  // Sent without a length: cut once it passes the cap.
  expect_refusal(part(std::string(2000, 'x'), {"Transfer-Encoding: chunked"}), 413,
                 "ImportPartTooLarge", message);
  // At the cap it is stored.
  const Answer ok = part(std::string(1000, 'x'), {});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "\"1\"");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SnapshotPartCap, ::testing::Values(model::testing::Driver::Sqlite),
                         model::testing::driver_test_name);

}  // namespace snapshot_endpoints_test
}  // namespace
}  // namespace quorva::local_backend
