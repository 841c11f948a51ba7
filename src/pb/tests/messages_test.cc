// Exact bytes, round trips and decode failures of the credential, cursor, query-journal and
// data-sync messages.
#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "pb/actions.pb.h"
#include "pb/common.pb.h"
#include "pb/cursor.pb.h"
#include "pb/data_sync.pb.h"
#include "pb/keys.pb.h"
#include "pb/query_journal.pb.h"
#include "pb/tests/hex.h"
#include "pb/wire.h"

namespace quorva::pb {
namespace {
namespace messages_test {

using testing::from_hex;
using testing::to_hex;

// What `protoc --decode_raw` makes of the bytes: an oracle independent of our encoder.
std::string decode_raw(const std::string& bytes) {
  std::string path = ::testing::TempDir() + "pb_decode_raw_input";
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  std::string command = std::string(QUORVA_PROTOC) + " --decode_raw < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << text;
  std::remove(path.c_str());
  return text;
}

quorva_cursor::InstanceCursor cursor_after(std::string key) {
  quorva_cursor::InstanceCursor cursor;
  cursor.mutable_after()->set_values(std::move(key));
  return cursor;
}

quorva_data_sync::SyncedTablet synced(std::string tablet, std::string path, std::string name) {
  quorva_data_sync::SyncedTablet t;
  t.set_tablet_id(std::move(tablet));
  t.set_component_path(std::move(path));
  t.set_table_name(std::move(name));
  return t;
}

TEST(Encode, WritesTheExactBytes) {
  struct Case {
    const char* name;
    std::function<std::string()> encode_it;
    const char* hex;
  };
  const Case cases[] = {
      {"admin key for a member",
       [] {
         quorva_keys::AdminKey k;
         k.set_issued_s(1000);
         k.set_member_id(42);
         return encode(k);
       },
       "10 E8 07 18 2A"},
      {"admin key of the system identity",
       [] {
         quorva_keys::AdminKey k;
         k.set_issued_s(1000);
         k.mutable_system();
         return encode(k);
       },
       "10 E8 07 22 00"},
      {"admin key: present empty instance name, member 0, read-only",
       [] {
         quorva_keys::AdminKey k;
         k.set_instance_name("");
         k.set_issued_s(1000);
         k.set_member_id(0);
         k.set_is_read_only(true);
         return encode(k);
       },
       "0A 00 10 E8 07 18 00 28 01"},
      {"storage token with an empty instance name",
       [] {
         quorva_keys::StorageToken t;
         t.set_instance_name("");
         t.set_issued_s(1000);
         t.mutable_store_file();
         return encode(t);
       },
       "10 E8 07 1A 00"},
      {"storage token with a name and a component",
       [] {
         quorva_keys::StorageToken t;
         t.set_instance_name("ab");
         t.mutable_store_file();
         t.set_component_id("c");
         return encode(t);
       },
       "0A 02 61 62 1A 00 22 01 63"},
      {"export token with member id present and 0",
       [] {
         quorva_keys::ExportDownloadToken t;
         t.set_member_id(0);
         return encode(t);
       },
       "18 00"},
      {"export token with every field",
       [] {
         quorva_keys::ExportDownloadToken t;
         t.set_token_id(7);
         t.set_snapshot_id("s");
         t.set_issued_s(1);
         return encode(t);
       },
       "08 01 12 01 73 20 07"},
      {"export token with defaults only", [] { return encode(quorva_keys::ExportDownloadToken()); },
       ""},
      {"action callback token, root component absent",
       [] {
         quorva_actions::ActionCallbackToken t;
         t.set_issued_s(5);
         return encode(t);
       },
       "10 05"},
      {"action callback token with a present empty component",
       [] {
         quorva_actions::ActionCallbackToken t;
         t.set_issued_s(5);
         t.set_component_id("");
         return encode(t);
       },
       "10 05 1A 00"},
      {"cursor after key 01 02", [] { return encode(cursor_after("\x01\x02")); },
       "12 04 22 02 01 02"},
      {"cursor after an empty key", [] { return encode(cursor_after("")); }, "12 00"},
      {"cursor at the end",
       [] {
         quorva_cursor::InstanceCursor c;
         c.mutable_end();
         return encode(c);
       },
       "1A 00"},
      {"cursor with name and fingerprint",
       [] {
         quorva_cursor::InstanceCursor c = cursor_after("\x07");
         c.set_instance_name("i");
         c.set_query_fingerprint("\xFF");
         return encode(c);
       },
       "0A 01 69 12 03 22 01 07 22 01 FF"},
      {"journal without an end cursor",
       [] { return encode(quorva_query_journal::InstanceQueryJournal()); }, ""},
      {"journal ending at the end",
       [] {
         quorva_query_journal::InstanceQueryJournal j;
         j.mutable_end_cursor()->mutable_end();
         return encode(j);
       },
       "0A 02 1A 00"},
      {"data-sync cursor: synced_ts 0, no current table",
       [] {
         quorva_data_sync::DataSyncCursor c;
         c.set_synced_ts(0);
         c.mutable_no_current_table();
         return encode(c);
       },
       "08 00 1A 00"},
      {"in-progress tablet: docs_synced 0, no current id",
       [] {
         quorva_data_sync::InProgressTablet t;
         t.set_docs_synced(0);
         return encode(t);
       },
       "28 00"},
      {"in-progress tablet with an empty current id",
       [] {
         quorva_data_sync::InProgressTablet t;
         t.mutable_current_id();
         return encode(t);
       },
       "22 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(c.encode_it()), c.hex) << c.name;
}

quorva_data_sync::DataSyncCursor full_data_sync_cursor() {
  quorva_data_sync::DataSyncCursor c;
  c.set_num_docs_synced(9);
  c.set_sync_id("run");
  auto* current = c.mutable_current_table();
  current->set_docs_synced(3);
  current->mutable_current_id()->set_table_number(300);
  current->mutable_current_id()->set_internal_id(std::string(16, '\x01'));
  current->set_table_name("t3");
  current->set_component_path("");
  current->set_tablet_id(std::string(16, '\x03'));
  *c.add_synced_tablets() = synced(std::string(16, '\x02'), "child", "zebra");
  *c.add_synced_tablets() = synced(std::string(16, '\x01'), "", "apple");
  c.set_synced_ts(1700000000000000000ULL);
  return c;
}

TEST(Encode, FieldsComeOutInNumberOrderAsProtocReadsThem) {
  // Fields were set out of order above; the tablets stay in list order, each its own field-2 entry.
  EXPECT_EQ(decode_raw(encode(full_data_sync_cursor())),
            "1: 1700000000000000000\n"
            "2 {\n  1: "
            "\"\\002\\002\\002\\002\\002\\002\\002\\002\\002\\002\\002\\002\\002\\002\\002\\002\"\n"
            "  2: \"child\"\n  3: \"zebra\"\n}\n"
            "2 {\n  1: "
            "\"\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\"\n"
            "  2: \"\"\n  3: \"apple\"\n}\n"
            "4 {\n  1: "
            "\"\\003\\003\\003\\003\\003\\003\\003\\003\\003\\003\\003\\003\\003\\003\\003\\003\"\n"
            "  2: \"\"\n  3: \"t3\"\n  4 {\n    1: 300\n"
            "    2: "
            "\"\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\\001\"\n"
            "  }\n  5: 3\n}\n"
            "5: \"run\"\n6: 9\n");

  quorva_keys::AdminKey key;
  key.set_is_read_only(true);
  key.set_member_id(UINT64_MAX);
  key.set_issued_s(1);
  key.set_instance_name("carnitas");
  EXPECT_EQ(decode_raw(encode(key)), "1: \"carnitas\"\n2: 1\n3: 18446744073709551615\n5: 1\n");
}

TEST(Decode, RoundTripsEveryMessage) {
  using google::protobuf::util::MessageDifferencer;
  quorva_data_sync::DataSyncCursor cursor = full_data_sync_cursor();
  auto back = decode<quorva_data_sync::DataSyncCursor>(encode(cursor));
  EXPECT_TRUE(MessageDifferencer::Equals(back, cursor)) << back.DebugString();
  ASSERT_EQ(back.synced_tablets_size(), 2);
  EXPECT_EQ(back.synced_tablets(0).table_name(), "zebra");
  EXPECT_EQ(back.synced_tablets(1).table_name(), "apple");
  EXPECT_TRUE(back.has_synced_ts());
  EXPECT_TRUE(back.current_table().has_component_path());  // present though empty

  quorva_query_journal::InstanceQueryJournal journal;
  *journal.mutable_end_cursor() = cursor_after(std::string("\x00\xFF\x80", 3));
  journal.mutable_end_cursor()->set_instance_name("n");
  auto journal_back = decode<quorva_query_journal::InstanceQueryJournal>(encode(journal));
  EXPECT_TRUE(MessageDifferencer::Equals(journal_back, journal));

  // Presence survives: an absent optional stays absent, a present default stays present.
  quorva_keys::ExportDownloadToken token;
  token.set_member_id(0);
  auto token_back = decode<quorva_keys::ExportDownloadToken>(encode(token));
  EXPECT_TRUE(token_back.has_member_id());
  EXPECT_FALSE(token_back.has_token_id());

  quorva_keys::AdminKey key;
  key.mutable_system();
  auto key_back = decode<quorva_keys::AdminKey>(encode(key));
  EXPECT_TRUE(key_back.has_system());
  EXPECT_FALSE(key_back.has_instance_name());
}

TEST(Decode, FollowsTheStandardMergeAndSkipRules) {
  // Field 1 of the callback token is unused: skipped, and gone from a new encoding.
  auto callback = decode<quorva_actions::ActionCallbackToken>(from_hex("0A 03 61 62 63 10 05"));
  EXPECT_EQ(callback.issued_s(), 5u);
  EXPECT_FALSE(callback.has_component_id());
  EXPECT_EQ(to_hex(encode(callback)), "10 05");

  // Fields inside StoreFile are skipped; it still counts as set.
  auto storage = decode<quorva_keys::StorageToken>(from_hex("1A 04 08 01 12 00"));
  EXPECT_TRUE(storage.has_store_file());
  EXPECT_EQ(to_hex(encode(storage)), "1A 00");

  // The last oneof member wins, whichever comes last.
  EXPECT_TRUE(decode<quorva_cursor::InstanceCursor>(from_hex("12 02 22 00 1A 00")).has_end());
  EXPECT_TRUE(decode<quorva_cursor::InstanceCursor>(from_hex("1A 00 12 02 22 00")).has_after());
  auto key = decode<quorva_keys::AdminKey>(from_hex("22 00 18 07"));
  EXPECT_EQ(key.identity_case(), quorva_keys::AdminKey::kMemberId);

  // Fields 1 to 3 of IndexKey are ignored.
  auto index_key = decode<quorva_cursor::IndexKey>(from_hex("08 01 12 01 61 1A 00 22 01 07"));
  EXPECT_EQ(index_key.values(), "\x07");

  // A repeated scalar keeps its last value; a repeated message merges.
  EXPECT_EQ(decode<quorva_keys::AdminKey>(from_hex("10 01 10 02")).issued_s(), 2u);
  auto tablet = decode<quorva_data_sync::InProgressTablet>(from_hex("22 02 08 05 22 03 12 01 41"));
  EXPECT_EQ(tablet.current_id().table_number(), 5u);
  EXPECT_EQ(tablet.current_id().internal_id(), "A");

  // Unknown fields of every wire type, groups included, are stepped over.
  auto skipped = decode<quorva_keys::AdminKey>(
      from_hex("48 96 01 51 01 02 03 04 05 06 07 08 5A 01 00 65 01 02 03 04 "
               "6B 08 01 73 78 00 74 6C 10 09"));
  EXPECT_EQ(skipped.issued_s(), 9u);

  // Bytes fields take any bytes; string fields take any valid UTF-8.
  auto ok = decode<quorva_data_sync::SyncedTablet>(from_hex("0A 02 FF FE 1A 03 E2 82 AC"));
  EXPECT_EQ(ok.tablet_id(), "\xFF\xFE");
  EXPECT_EQ(ok.table_name(), "\xE2\x82\xAC");
}

TEST(Decode, FailsNamingTheMessageAndField) {
  using Step = DecodeError::Step;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> decode_it;
    const char* hex;
    std::vector<Step> path;
    const char* reason;
  };
  auto admin = [](const std::string& b) { decode<quorva_keys::AdminKey>(b); };
  auto cursor = [](const std::string& b) { decode<quorva_cursor::InstanceCursor>(b); };
  auto data_sync = [](const std::string& b) { decode<quorva_data_sync::DataSyncCursor>(b); };
  auto journal = [](const std::string& b) {
    decode<quorva_query_journal::InstanceQueryJournal>(b);
  };
  const Case cases[] = {
      {"issued_s as length-delimited",
       admin,
       "12 00",
       {{"AdminKey", "issued_s"}},
       "invalid wire type: length-delimited (expected varint)"},
      {"field number 0", admin, "00 01", {{"AdminKey", ""}}, "invalid field number 0"},
      {"wire type 6 on a known field",
       admin,
       "16 01",
       {{"AdminKey", "issued_s"}},
       "invalid wire type value: 6"},
      {"wire type 7 on an unknown field",
       admin,
       "4F",
       {{"AdminKey", ""}},
       "invalid wire type value: 7"},
      {"truncated string", admin, "0A 05 61", {{"AdminKey", "instance_name"}}, "truncated value"},
      {"truncated varint",
       admin,
       "10 E8",
       {{"AdminKey", "issued_s"}},
       "truncated or over-long varint"},
      {"eleven-byte varint",
       admin,
       "18 FF FF FF FF FF FF FF FF FF FF 01",
       {{"AdminKey", "identity"}},
       "truncated or over-long varint"},
      {"invalid UTF-8 in a string",
       admin,
       "0A 01 FF",
       {{"AdminKey", "instance_name"}},
       "string is not valid UTF-8"},
      {"UTF-8 surrogate",
       admin,
       "0A 03 ED A0 80",
       {{"AdminKey", "instance_name"}},
       "string is not valid UTF-8"},
      {"oneof member with the wrong wire type",
       admin,
       "20 01",
       {{"AdminKey", "identity"}},
       "invalid wire type: varint (expected length-delimited)"},
      {"tag longer than five bytes",
       admin,
       "80 80 80 80 80 01",
       {{"AdminKey", ""}},
       "truncated or over-long tag"},
      {"stray end group", admin, "4C", {{"AdminKey", ""}}, "unexpected end group tag"},
      {"unterminated group", admin, "4B 08 01", {{"AdminKey", ""}}, "unterminated group"},
      {"mismatched end group", admin, "4B 54", {{"AdminKey", ""}}, "mismatched end group tag"},
      {"position as varint",
       cursor,
       "10 01",
       {{"InstanceCursor", "position"}},
       "invalid wire type: varint (expected length-delimited)"},
      {"truncated key inside after",
       cursor,
       "12 02 22 01",
       {{"InstanceCursor", "position"}, {"IndexKey", "values"}},
       "truncated value"},
      {"submessage longer than the input",
       cursor,
       "12 05 22 00",
       {{"InstanceCursor", "position"}},
       "truncated value"},
      {"synced tablet name not UTF-8",
       data_sync,
       "12 03 1A 01 C0",
       {{"DataSyncCursor", "synced_tablets"}, {"SyncedTablet", "table_name"}},
       "string is not valid UTF-8"},
      {"current table as varint",
       data_sync,
       "20 00",
       {{"DataSyncCursor", "table_cursor"}},
       "invalid wire type: varint (expected length-delimited)"},
      {"sync id not UTF-8",
       data_sync,
       "2A 02 C3 28",
       {{"DataSyncCursor", "sync_id"}},
       "string is not valid UTF-8"},
      {"document id inside the current table",
       data_sync,
       "22 04 22 02 12 05",
       {{"DataSyncCursor", "table_cursor"},
        {"InProgressTablet", "current_id"},
        {"DeveloperDocumentId", "internal_id"}},
       "truncated value"},
      {"cursor inside a journal",
       journal,
       "0A 02 0A 01",
       {{"InstanceQueryJournal", "end_cursor"}, {"InstanceCursor", "instance_name"}},
       "truncated value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.decode_it(from_hex(c.hex));
      ADD_FAILURE() << "decoded";
    } catch (const errors::Error& e) {
      const DecodeError* error = e.find<DecodeError>();
      ASSERT_NE(error, nullptr) << e.chain();
      EXPECT_EQ(error->path(), c.path) << e.chain();
      EXPECT_EQ(error->reason(), c.reason);
    }
  }
}

TEST(Decode, ErrorTextNamesEachLevel) {
  try {
    decode<quorva_data_sync::DataSyncCursor>(from_hex("12 03 1A 01 C0"));
    FAIL() << "decoded";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.chain(),
              "failed to decode Protobuf message: DataSyncCursor.synced_tablets: "
              "SyncedTablet.table_name: string is not valid UTF-8");
    EXPECT_EQ(e.find<DecodeError>()->message(), "SyncedTablet");
    EXPECT_EQ(e.find<DecodeError>()->field(), "table_name");
  }
}

TEST(Decode, FailureLeavesTheTargetCleared) {
  quorva_keys::AdminKey key;
  key.set_issued_s(3);
  EXPECT_THROW(decode_into(from_hex("10 05 0A 01 FF"), key), errors::Error);
  EXPECT_EQ(key.issued_s(), 0u);
  // Deep nesting of unknown groups is refused, not recursed without bound.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "\x4B";
  EXPECT_THROW(decode<quorva_keys::AdminKey>(deep), errors::Error);
}

}  // namespace messages_test
}  // namespace
}  // namespace quorva::pb
