// Stored-file and identity syscalls over a real SQLite database with file-storage tables.
#include "isolate/environment/udf/storage_syscalls.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/error_chain.h"
#include "isolate/environment/udf/db_syscalls.h"
#include "isolate/environment/udf/syscall_table.h"
#include "isolate/environment/udf/tests/syscall_test_provider.h"
#include "model/tests/file_storage_test_util.h"

namespace quorva::isolate {
namespace {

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

}  // namespace
}  // namespace quorva::isolate
