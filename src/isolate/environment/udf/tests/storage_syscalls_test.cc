// Stored-file and identity syscalls over a real SQLite database with file-storage tables.
#include <gtest/gtest.h>

#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/error_chain.h"
#include "isolate/environment/udf/db_syscalls.h"
#include "isolate/environment/udf/storage_syscalls.h"
#include "isolate/environment/udf/syscall_table.h"
#include "isolate/environment/udf/tests/syscall_test_provider.h"
#include "keybroker/tokens.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/tests/file_storage_test_util.h"

namespace quorva::isolate {
namespace {
namespace storage_syscalls_test {

using model::file_storage::testing::entry;
using model::file_storage::testing::FileStorageDatabase;
using testing::TestSyscallProvider;

class StorageSyscallsTest : public FileStorageDatabase {
 protected:
  std::string call(TestSyscallProvider& p, std::string_view name, const json::Value& args) {
    return run(find_async_syscall(name)(p, args));
  }
  errors::Error fail(TestSyscallProvider& p, std::string_view name, const json::Value& args) {
    return run_error(find_async_syscall(name)(p, args));
  }
  static json::Value id_args(std::string_view id) {
    return json::Value(json::Object{{"requestId", "r"}, {"version", "1.0.0"}, {"storageId", id}});
  }
};

TEST_F(StorageSyscallsTest, MetadataAndDelete) {
  const std::string with_type = store(entry(1, 12)).developer_id.encode();
  const std::string without_type = store(entry(2, 7, std::nullopt)).developer_id.encode();
  database::Transaction tx = begin();
  TestSyscallProvider p(rt_, tx);

  EXPECT_EQ(
      call(p, "1.0/storageGetMetadata", id_args(with_type)),
      fmt::format(R"({{"storageId":"{}","sha256":"{}","size":12,"contentType":"text/plain"}})",
                  entry(1, 12).storage_id.to_string(), entry(1, 12).sha256.as_hex()));
  // Found by its UUID as well; no content type reads null.
  json::Value by_uuid =
      json::parse(call(p, "1.0/storageGetMetadata", id_args(entry(2, 7).storage_id.to_string())));
  EXPECT_TRUE(by_uuid.find("contentType")->is_null());
  EXPECT_EQ(by_uuid.find("sha256")->as_string().size(), 64u);

  EXPECT_EQ(call(p, "1.0/storageDelete", id_args(with_type)), "null");
  EXPECT_EQ(call(p, "1.0/storageGetMetadata", id_args(with_type)), "null");
  // Deleted earlier in the same mutation: not found any more.
  errors::Error again = fail(p, "1.0/storageDelete", id_args(with_type));
  EXPECT_EQ(errors::short_msg(again), "StorageIdNotFound");
  EXPECT_EQ(again.display(), "storage id " + with_type + " not found");

  // A document id of the storage table must be reached through db.system.
  errors::Error system = fail(p, "1.0/remove", json::Value(json::Object{{"id", without_type}}));
  EXPECT_EQ(system.display(), "System tables can only be accessed with db.system.");

  errors::Error bad = fail(p, "1.0/storageGetMetadata", id_args("nope"));
  EXPECT_EQ(errors::short_msg(bad), "InvalidArgument");
  EXPECT_EQ(bad.display().rfind("Invalid argument `storageId` for `storage.getMetadata`: ", 0), 0u);

  p.phase = TestSyscallProvider::Phase::kImporting;
  EXPECT_EQ(fail(p, "1.0/storageDelete", id_args(without_type)).display(),
            "Can't use database at import time");
  // Nothing but the one delete was written.
  commit(std::move(tx));
  database::Transaction after = begin();
  TestSyscallProvider q(rt_, after);
  EXPECT_EQ(call(q, "1.0/storageGetMetadata", id_args(with_type)), "null");
  EXPECT_NE(call(q, "1.0/storageGetMetadata", id_args(without_type)), "null");
}

TEST_F(StorageSyscallsTest, UploadUrls) {
  create_table<model::canonical_urls::CanonicalUrlsTable>();
  database::Transaction tx = begin();
  TestSyscallProvider p(rt_, tx);
  auto url_of = [&] {
    return json::parse(call(p, "1.0/storageGenerateUploadUrl", json::Value())).as_string();
  };
  const std::string url = url_of();
  EXPECT_TRUE(p.time_observed);
  const std::string prefix = "http://127.0.0.1:3210/api/storage/upload?token=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // The token is an authorization for the running component.
  EXPECT_TRUE(keybroker::check_store_file_authorization(testing::key_broker_of_tests(), *rt_,
                                                        url.substr(prefix.size()),
                                                        std::chrono::seconds(3600))
                  .is_root());
  // A canonical URL of the API replaces the default origin.
  run(model::canonical_urls::CanonicalUrlsModel(tx).set_canonical_url(
      common::http::RequestDestination::QuorvaCloud, "https://api.quorva.test"));
  EXPECT_EQ(url_of().rfind("https://api.quorva.test/api/storage/upload?token=", 0), 0u);

  p.phase = TestSyscallProvider::Phase::kImporting;
  EXPECT_EQ(fail(p, "1.0/storageGenerateUploadUrl", json::Value()).display(),
            "Date unsupported at import time");
}

TEST_F(StorageSyscallsTest, UrlBatches) {
  create_table<model::canonical_urls::CanonicalUrlsTable>();
  const std::string stored = store(entry(4, 3)).developer_id.encode();
  database::Transaction tx = begin();
  TestSyscallProvider p(rt_, tx);
  // Each entry's result: its JSON text, or "error: " and the error.
  auto batch = [&](std::vector<std::string> ids) {
    std::vector<json::Value> args;
    for (const std::string& id : ids) args.push_back(id_args(id));
    std::vector<std::string> out;
    for (auto& r : run(async_syscall::storage_get_url_batch(p, std::move(args)))) {
      out.push_back(std::holds_alternative<std::string>(r)
                        ? std::get<std::string>(r)
                        : "error: " + std::get<errors::Error>(r).display());
    }
    return out;
  };
  const std::string url =
      "\"http://127.0.0.1:3210/api/storage/" + entry(4, 3).storage_id.to_string() + "\"";
  // One lookup for all: a URL, none, and an argument error, each in its place.
  auto out = batch({stored, entry(9, 1).storage_id.to_string(), "nope", stored});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], url);
  EXPECT_EQ(out[1], "null");
  EXPECT_EQ(out[2].rfind("error: Invalid argument `storageId` for `storage.getUrl`: ", 0), 0u)
      << out[2];
  EXPECT_EQ(out[3], url);
  // Without a transaction every lookup fails alike.
  p.phase = TestSyscallProvider::Phase::kImporting;
  EXPECT_EQ(batch({stored, stored}),
            std::vector<std::string>(2, "error: Can't use database at import time"));
}

TEST_F(StorageSyscallsTest, NormalizeIdThroughTheVirtualTable) {
  const value::ResolvedDocumentId stored = store(entry(3, 1));
  const std::string id = stored.developer_id.encode();
  database::Transaction tx = begin();
  TestSyscallProvider p(rt_, tx);
  auto normalize = [&](std::string_view table, std::string_view text) {
    return json::to_string(syscall_impl(
        p, "1.0/db/normalizeId", json::Value(json::Object{{"table", table}, {"idString", text}})));
  };
  // The virtual name works for a user function; the system table behind it is private.
  EXPECT_EQ(normalize("_storage", id), fmt::format(R"({{"id":"{}"}})", id));
  EXPECT_EQ(normalize("_file_storage", id), R"({"id":null})");
  // An id of the older text form is taken as an id of the named table.
  const std::string old_form = stored.developer_id.internal_id().to_string();
  EXPECT_EQ(normalize("_storage", old_form), fmt::format(R"({{"id":"{}"}})", id));
  EXPECT_EQ(normalize("_storage", "not an id"), R"({"id":null})");
  // A system function sees the private table too.
  p.system = true;
  EXPECT_EQ(normalize("_file_storage", id), fmt::format(R"({{"id":"{}"}})", id));
}

TEST_F(StorageSyscallsTest, UserIdentity) {
  database::Transaction system_tx = begin();
  TestSyscallProvider system(rt_, system_tx);
  EXPECT_EQ(call(system, "1.0/getUserIdentity", json::Value(json::Object{})), "null");
  EXPECT_TRUE(system.identity_observed);

  auto attributes = std::make_shared<
      sync_types::UserIdentityAttributes>(sync_types::UserIdentityAttributes::from_json(json::parse(
      R"({"tokenIdentifier":"https://issuer.quorva.test|user-1","issuer":"https://issuer.quorva.test","subject":"user-1","name":"Ada"})")));
  database::Transaction user_tx =
      begin(common::identity::Identity::User{common::identity::UserIdentity{attributes}});
  TestSyscallProvider user(rt_, user_tx);
  json::Value claims = json::parse(call(user, "1.0/getUserIdentity", json::Value()));
  EXPECT_EQ(claims.find("subject")->as_string(), "user-1");
  EXPECT_EQ(claims.find("name")->as_string(), "Ada");

  user.phase = TestSyscallProvider::Phase::kImporting;
  user.identity_observed = false;
  EXPECT_EQ(fail(user, "1.0/getUserIdentity", json::Value()).display(),
            "Can't use database at import time");
  EXPECT_TRUE(user.identity_observed);
}

}  // namespace storage_syscalls_test
}  // namespace
}  // namespace quorva::isolate

namespace quorva::isolate {
namespace {
namespace storage_syscalls_test {

class AuditLogSyscallTest : public StorageSyscallsTest {
 protected:
  void SetUp() override {
    StorageSyscallsTest::SetUp();
    create_table<model::deployment_audit_log::DeploymentAuditLogsTable>();
  }
  static json::Value event(std::string_view action, std::string_view metadata) {
    return json::Value(json::Object{{"action", action}, {"metadata", json::parse(metadata)}});
  }
  // The stored entries, read as a system function reads them.
  std::vector<json::Value> entries(TestSyscallProvider& p) {
    p.next = {};  // a page of its own, as another run would read it
    json::Value page = json::parse(call(
        p, "1.0/queryPage",
        json::parse(
            R"({"query":{"source":{"type":"FullTableScan","tableName":"_deployment_audit_log","order":"asc"},"operators":[]},"pageSize":10})")));
    return page.find("page")->as_array();
  }
};

TEST_F(AuditLogSyscallTest, SystemFunctionsRecordEvents) {
  database::Transaction tx = begin();
  TestSyscallProvider p(rt_, tx);
  p.system = true;
  EXPECT_EQ(call(p, "1.0/writeDeploymentAuditLog",
                 event("add_documents",
                       R"({"table":"notes","document_ids":["a","b"],"component":"elsewhere"})")),
            "null");
  std::vector<json::Value> stored = entries(p);
  ASSERT_EQ(stored.size(), 1u);
  const json::Value& e = stored[0];
  EXPECT_EQ(e.find("action")->as_string(), "add_documents");
  // The caller's component replaces what the function sent: the root is null.
  EXPECT_EQ(json::to_string(*e.find("metadata")),
            R"({"component":null,"component_id":null,"document_ids":["a","b"],"table":"notes"})");
  for (const char* field :
       {"member_id", "token_id", "app_client_id", "client_ip", "client_user_agent"}) {
    EXPECT_TRUE(e.find(field)->is_null()) << field;
  }

  const std::pair<json::Value, std::string> refusals[] = {
      {event("nope", "{}"), "action nope unrecognized"},
      {event("add_documents", R"({"table":"notes","document_ids":[1]})"),
       "expected string in array at document_ids, got Float64(1.0)"},
      {json::parse(R"({"action":"create_table","metadata":[]})"),
       "invalid type: sequence, expected a map"},
  };
  for (const auto& [args, message] : refusals) {
    errors::Error e = fail(p, "1.0/writeDeploymentAuditLog", args);
    EXPECT_EQ(e.display(), message);
    EXPECT_EQ(errors::find_metadata(e), nullptr) << message;
  }
  EXPECT_EQ(entries(p).size(), 1u);
}

TEST_F(AuditLogSyscallTest, RefusedToOthers) {
  database::Transaction tx = begin();
  TestSyscallProvider user_function(rt_, tx);
  errors::Error e = fail(user_function, "1.0/writeDeploymentAuditLog", json::Value("garbage"));
  EXPECT_EQ(errors::short_msg(e), "Unauthorized");
  EXPECT_EQ(e.display(), "writeDeploymentAuditLog is only available in system UDFs");

  database::Transaction as_user = begin(common::identity::Identity::unknown());
  TestSyscallProvider system_function(rt_, as_user);
  system_function.system = true;
  errors::Error refused = fail(system_function, "1.0/writeDeploymentAuditLog",
                               event("create_table", R"({"table":"notes"})"));
  EXPECT_EQ(errors::short_msg(refused), "SystemIdentityRequired");
  EXPECT_EQ(refused.display(), "Operation insert_deployment_audit_log_event not permitted");
  EXPECT_TRUE(as_user.writes().is_empty());
}

}  // namespace storage_syscalls_test
}  // namespace
}  // namespace quorva::isolate
