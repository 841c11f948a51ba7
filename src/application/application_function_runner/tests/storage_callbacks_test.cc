// The file-storage calls of a running action over a whole database on SQLite: URLs (origin,
// canonical URL, id or UUID), entries, deletion and storing, the refusals, and the backend-state
// guard in front of all four.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "application/application_function_runner/tests/callbacks_fixture.h"
#include "common/component_refs/component_id_text.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/tests/database_test_util.h"
#include "model/backend_state/backend_state.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/file_storage/file_storage.h"
#include "model/tests/file_storage_test_util.h"

namespace quorva::application::application_function_runner::testing {
namespace {
namespace storage_callbacks_test {

using common::identity::Identity;
using errors::testing::catch_error;
using model::file_storage::FileStorageEntry;
using model::file_storage::FileStorageId;
using model::file_storage::testing::uuid;

// Entry `n` with its size and content type.
FileStorageEntry entry(uint8_t n, std::optional<std::string> content_type = "text/plain") {
  return model::file_storage::testing::entry(n, 10 + n, std::move(content_type));
}

const common::components::ComponentId kRoot = common::components::ComponentId::root();

// A component id that names no component.
common::components::ComponentId unknown_component() {
  std::array<uint8_t, 16> b{};
  b[0] = 0xC0;
  b[15] = 9;
  return common::components::ComponentId::child(10001, b);
}

class StorageCallbacksTest : public CallbacksFixture {
 protected:
  // Stores through the callback; the new row's public id.
  value::DeveloperDocumentId store(const FileStorageEntry& e) {
    auto [path, id] = run(app_->storage_store_file_entry_body(Identity::system(), kRoot, e));
    EXPECT_TRUE(path.is_root());
    return id;
  }
  std::optional<std::string> url(FileStorageId id) {
    return run(app_->storage_get_url_body(Identity::system(), kRoot, std::move(id)));
  }
  std::optional<udf::ComponentFileEntry> get_entry(
      FileStorageId id, common::components::ComponentId component = kRoot) {
    return run(app_->storage_get_file_entry_body(Identity::system(), component, std::move(id)));
  }
  void remove(FileStorageId id) {
    run(app_->storage_delete_body(Identity::system(), kRoot, std::move(id)));
  }
  void set_user_state(common::types::UserStopState user) {
    database::Transaction tx = begin();
    auto row = run(model::backend_state::BackendStateModel(tx).get_backend_state());
    run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
            .replace(row->id(), model::backend_state::PersistedBackendState{user}.to_object()));
    commit(std::move(tx));
  }
  void set_canonical_url(common::http::RequestDestination d, std::string u) {
    database::Transaction tx = begin();
    run(model::canonical_urls::CanonicalUrlsModel(tx).set_canonical_url(d, std::move(u)));
    commit(std::move(tx));
  }
};

TEST_P(StorageCallbacksTest, UrlsEntriesAndDeletion) {
  const value::DeveloperDocumentId id = store(entry(1, std::nullopt));
  const std::string expected = std::string(kOrigin) + "/api/storage/" + uuid(1).to_string();
  // By public id or by UUID: the same URL (always with the UUID) and entry.
  EXPECT_EQ(url(FileStorageId(id)), expected);
  EXPECT_EQ(url(FileStorageId(uuid(1))), expected);
  std::optional<udf::ComponentFileEntry> by_id = get_entry(FileStorageId(id));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_TRUE(by_id->component_path.is_root());
  EXPECT_EQ(by_id->entry, entry(1, std::nullopt));
  EXPECT_EQ(get_entry(FileStorageId(uuid(1)))->entry, by_id->entry);

  // The API's canonical URL replaces the origin; the HTTP-actions one does not.
  set_canonical_url(common::http::RequestDestination::QuorvaSite, "https://site.quorva.test");
  EXPECT_EQ(url(FileStorageId(id)), expected);
  set_canonical_url(common::http::RequestDestination::QuorvaCloud, "https://api.quorva.test");
  EXPECT_EQ(url(FileStorageId(id)), "https://api.quorva.test/api/storage/" + uuid(1).to_string());

  // Missing files: none for URL and entry, an error for deletion that names the id as given.
  EXPECT_EQ(url(FileStorageId(uuid(2))), std::nullopt);
  EXPECT_EQ(get_entry(FileStorageId(uuid(2))), std::nullopt);
  auto missing = catch_error([&] { remove(FileStorageId(uuid(2))); });
  EXPECT_EQ(missing.tag, "StorageIdNotFound");
  EXPECT_EQ(missing.message, "storage id " + uuid(2).to_string() + " not found");

  // Ids of other tables are refused by all three.
  const value::DeveloperDocumentId other = other_table_id(id);
  const std::vector<std::function<void()>> lookups = {
      [&] { (void)url(FileStorageId(other)); }, [&] { (void)get_entry(FileStorageId(other)); },
      [&] { remove(FileStorageId(other)); }};
  for (const auto& lookup : lookups) {
    auto refused = catch_error(lookup);
    EXPECT_EQ(refused.tag, "InvalidArgument");
    EXPECT_EQ(refused.message,
              "Invalid storage ID. Storage ID cannot be an ID on any table other than '_storage'.");
  }

  // Deleting removes the row only; a second deletion finds nothing.
  remove(FileStorageId(id));
  EXPECT_EQ(url(FileStorageId(uuid(1))), std::nullopt);
  EXPECT_EQ(get_entry(FileStorageId(id)), std::nullopt);
  EXPECT_EQ(catch_error([&] { remove(FileStorageId(uuid(1))); }).tag, "StorageIdNotFound");
}

TEST_P(StorageCallbacksTest, ChildComponentFilesStayInItsNamespace) {
  const common::components::ComponentId chat = make_child_component();
  auto [path, id] = run(app_->storage_store_file_entry_body(Identity::system(), chat, entry(3)));
  EXPECT_EQ(path, common::components::ComponentPath::from_str("chat"));
  EXPECT_EQ(run(app_->storage_get_url_body(Identity::system(), chat, FileStorageId(uuid(3)))),
            std::string(kOrigin) + "/api/storage/" + uuid(3).to_string() +
                "?component=" + *common::components::serialize_to_string(chat));
  std::optional<udf::ComponentFileEntry> found = get_entry(FileStorageId(id), chat);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->component_path, common::components::ComponentPath::from_str("chat"));
  // The root component has no such file, and the child none of the root's.
  EXPECT_EQ(url(FileStorageId(uuid(3))), std::nullopt);
  (void)store(entry(4));
  EXPECT_EQ(get_entry(FileStorageId(uuid(4)), chat), std::nullopt);
  run(app_->storage_delete_body(Identity::system(), chat, FileStorageId(id)));
  EXPECT_EQ(get_entry(FileStorageId(uuid(3)), chat), std::nullopt);
}

TEST_P(StorageCallbacksTest, ConcurrentDeletionsOfOneFileSucceedOnce) {
  (void)store(entry(5));
  const auto attempt = [&]() -> runtime::Future<std::string> {
    try {
      co_await app_->storage_delete_body(Identity::system(), kRoot, FileStorageId(uuid(5)));
      co_return "deleted";
    } catch (const errors::Error& e) {
      co_return std::string(errors::short_msg(e));
    }
  };
  const auto both = [&]() -> runtime::Future<std::vector<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (attempt() && attempt());
    std::vector<std::string> out{a, b};
    std::sort(out.begin(), out.end());
    co_return out;
  };
  EXPECT_EQ(run(both()), (std::vector<std::string>{"StorageIdNotFound", "deleted"}));
  EXPECT_EQ(get_entry(FileStorageId(uuid(5))), std::nullopt);
}

TEST_P(StorageCallbacksTest, UnknownComponent) {
  EXPECT_EQ(get_entry(FileStorageId(uuid(1)), unknown_component()), std::nullopt);
  auto refused = catch_error([&] {
    (void)run(
        app_->storage_store_file_entry_body(Identity::system(), unknown_component(), entry(1)));
  });
  EXPECT_THAT(refused.message, ::testing::StartsWith("Component Child("));
  EXPECT_THAT(refused.message, ::testing::EndsWith(" not found"));
  EXPECT_FALSE(refused.bad_request);
}

TEST_P(StorageCallbacksTest, PausedDeploymentRefusesAllFour) {
  const value::DeveloperDocumentId id = store(entry(1));
  set_user_state(common::types::UserStopState::Paused);
  const std::vector<std::function<void()>> calls = {
      [&] { (void)url(FileStorageId(id)); },
      [&] { (void)get_entry(FileStorageId(id)); },
      [&] { remove(FileStorageId(id)); },
      [&] { (void)store(entry(2)); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    auto refused = catch_error(calls[i]);
    EXPECT_TRUE(refused.bad_request);
    EXPECT_EQ(refused.tag, "BackendIsNotRunning");
    EXPECT_EQ(refused.message, "Cannot perform this operation when the backend is not running");
  }
  // Nothing was deleted or stored meanwhile.
  set_user_state(common::types::UserStopState::None);
  EXPECT_TRUE(get_entry(FileStorageId(id)).has_value());
  EXPECT_EQ(get_entry(FileStorageId(uuid(2))), std::nullopt);
}


INSTANTIATE_TEST_SUITE_P(Sqlite, StorageCallbacksTest,
                         ::testing::Values(model::testing::Driver::Sqlite),
                         [](const auto&) { return std::string("Sqlite"); });

}  // namespace storage_callbacks_test
}  // namespace
}  // namespace quorva::application::application_function_runner::testing
