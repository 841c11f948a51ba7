// The data sync cursor sealed and opened again, its refusals, sync ids and table naming.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/error/error.h"
#include "errors/error_chain.h"
#include "keybroker/broker.h"
#include "pb/convert.h"
#include "runtime/testing.h"
#include "streaming_export/sync_cursor.h"

namespace quorva::streaming_export {
namespace {
namespace sync_cursor_test {

namespace pbds = ::quorva_data_sync;

value::TabletId tablet(uint8_t n) {
  value::TabletId t;
  t.bytes.fill(n);
  return t;
}

keybroker::KeyBroker broker(uint8_t fill) {
  std::array<uint8_t, 32> secret{};
  secret.fill(fill);
  return keybroker::KeyBroker("quorva", keybroker::Secret(secret));
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no failure>";
}

SyncCursor named_cursor() {
  SyncCursor c;
  c.sync_id = "airbyte-0f8e4c7a-8c51-4b1e-9a44-1f0b6a3c2d11";
  c.synced_ts = sync_types::Timestamp::from_u64(1234567);
  c.synced_tablets = {tablet(3), tablet(1)};
  c.table_cursor = InProgressTable{
      tablet(7),
      value::DeveloperDocumentId(value::TableNumber::try_from(12), value::InternalId(tablet(9).bytes)),
      41};
  c.num_docs_synced = 99;
  for (uint8_t n : {1, 3, 7}) {
    c.tablet_names.insert_or_assign(
        tablet(n), std::make_pair(n == 3 ? ComponentPath::from_str("chat/inner") : ComponentPath::root(),
                                  value::TableName::from_str("t" + std::to_string(n))));
  }
  return c;
}

TEST(SyncCursor, SealsAndOpensEveryShape) {
  const keybroker::KeyBroker keys = broker(5);
  const keybroker::Encryptor& enc = keys.data_sync_cursor_encryptor();
  SyncCursor empty;
  empty.sync_id = "s";
  SyncCursor no_position = named_cursor();
  no_position.table_cursor->current_id.reset();
  for (const SyncCursor& c : {empty, named_cursor(), no_position}) {
    const std::string a = c.encrypt(enc);
    const std::string b = c.encrypt(enc);
    EXPECT_NE(a, b) << "a fresh nonce each time";
    EXPECT_EQ(a.size(), 2 * (29 + c.to_proto().ByteSizeLong()));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(SyncCursor::decrypt(enc, a), c);
    EXPECT_EQ(SyncCursor::decrypt(enc, b), c);
  }
  EXPECT_TRUE(empty.to_proto().has_no_current_table());
}

TEST(SyncCursor, RefusesTamperedForeignAndIncompleteCursors) {
  const keybroker::KeyBroker keys = broker(5);
  const keybroker::Encryptor& enc = keys.data_sync_cursor_encryptor();
  std::string text = named_cursor().encrypt(enc);
  for (size_t at : {size_t{0}, size_t{1}, size_t{30}, text.size() - 1}) {
    std::string changed = text;
    changed[at] = changed[at] == '0' ? '1' : '0';
    EXPECT_NE(failure([&] { SyncCursor::decrypt(enc, changed); }), "<no failure>") << at;
  }
  EXPECT_NE(failure([&] { SyncCursor::decrypt(enc, text.substr(1)); }), "<no failure>");
  EXPECT_NE(failure([&] { SyncCursor::decrypt(broker(6).data_sync_cursor_encryptor(), text); })
                .find("Failed to decrypt ciphertext"),
            std::string::npos);

  const pbds::DataSyncCursor full = named_cursor().to_proto();
  struct Case {
    std::function<void(pbds::DataSyncCursor&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& m) { m.clear_synced_ts(); }, "missing synced_ts"},
      {[](auto& m) { m.clear_table_cursor(); }, "missing table_cursor"},
      {[](auto& m) { m.clear_sync_id(); }, "missing sync_id"},
      {[](auto& m) { m.mutable_synced_tablets(0)->clear_tablet_id(); }, "missing tablet_id"},
      {[](auto& m) { m.mutable_synced_tablets(0)->clear_component_path(); }, "missing component_path"},
      {[](auto& m) { m.mutable_current_table()->clear_table_name(); }, "missing table_name"},
      {[](auto& m) { m.set_synced_ts(uint64_t{1} << 63); }, "too large"},
      {[](auto& m) { m.mutable_synced_tablets(0)->set_tablet_id("short"); }, "Invalid InternalId length"},
      {[](auto& m) { m.mutable_synced_tablets(0)->set_table_name("1bad"); }, ""},
  };
  for (const Case& c : cases) {
    pbds::DataSyncCursor m = full;
    c.change(m);
    const std::string error = failure([&] { SyncCursor::decrypt(enc, enc.encrypt_proto(1, m)); });
    EXPECT_NE(error, "<no failure>") << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Counts absent read as 0; a tablet listed twice is one member, the later names winning.
  pbds::DataSyncCursor m = full;
  m.clear_num_docs_synced();
  m.mutable_current_table()->clear_docs_synced();
  *m.add_synced_tablets() = m.synced_tablets(0);
  m.mutable_synced_tablets(2)->set_table_name("renamed");
  const SyncCursor back = SyncCursor::decrypt(enc, enc.encrypt_proto(1, m));
  EXPECT_EQ(back.num_docs_synced, 0u);
  EXPECT_EQ(back.table_cursor->docs_synced, 0u);
  EXPECT_EQ(back.synced_tablets.size(), 2u);
  EXPECT_EQ(back.name_of(tablet(1)).second, "renamed");

  SyncCursor unnamed = named_cursor();
  unnamed.tablet_names.erase(tablet(7));
  EXPECT_EQ(failure([&] { unnamed.encrypt(enc); }),
            "missing name for captured tablet " + tablet(7).debug_string());
}

TEST(SyncIds, PrefixedVersionFourUuids) {
  auto rt = runtime::TestRuntime::make();
  for (auto [prefix, text] : {std::pair{SyncIdPrefix::Airbyte, std::string("airbyte-")},
                              std::pair{SyncIdPrefix::Fivetran, std::string("fivetran-")},
                              std::pair{SyncIdPrefix::Plain, std::string()}}) {
    const std::string id = new_sync_id(*rt, prefix);
    ASSERT_EQ(id.rfind(text, 0), 0u) << id;
    const std::string uuid = id.substr(text.size());
    ASSERT_EQ(uuid.size(), 36u) << id;
    EXPECT_EQ(uuid[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << id;
    for (size_t at : {8, 13, 18, 23}) EXPECT_EQ(uuid[at], '-') << id;
    EXPECT_NE(new_sync_id(*rt, prefix), id);
  }
}

TEST(ResolveName, DeletedComponentNamesTheRoot) {
  value::TableMapping mapping;
  const ComponentId child = ComponentId::child(5, tablet(4).bytes);
  mapping.insert(tablet(1), value::TableNamespace::global(), value::TableNumber::try_from(1),
                 value::TableName::from_str("root_table"));
  mapping.insert(tablet(2), value::TableNamespace::by_component(child),
                 value::TableNumber::try_from(1), value::TableName::from_str("orphan"));
  const std::map<ComponentId, ComponentPath> paths = {{ComponentId::root(), ComponentPath::root()}};
  EXPECT_EQ(resolve_name(mapping, paths, tablet(1)).second.as_str(), "root_table");
  const auto [path, name] = resolve_name(mapping, paths, tablet(2));
  EXPECT_TRUE(path.is_root());
  EXPECT_EQ(name.as_str(), "orphan");
  const std::map<ComponentId, ComponentPath> with_child = {
      {ComponentId::root(), ComponentPath::root()}, {child, ComponentPath::from_str("chat")}};
  EXPECT_EQ(resolve_name(mapping, with_child, tablet(2)).first.to_string(), "chat");
  EXPECT_NE(failure([&] { resolve_name(mapping, paths, tablet(3)); }), "<no failure>");
}

}  // namespace sync_cursor_test
}  // namespace
}  // namespace quorva::streaming_export
