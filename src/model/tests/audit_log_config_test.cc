// The audit log configuration: its stored form, the single-row model with its default, and the
// Firehose stream name rule.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/error_metadata.h"
#include "model/deployment_audit_log/audit_log_config.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace audit_log_config_test {

using deployment_audit_log::AuditLogConfig;
using deployment_audit_log::AuditLogConfigModel;
using deployment_audit_log::AuditLogConfigTable;

const value::QuorvaValue kNull = value::QuorvaValue::null();

TEST(AuditLogConfigRecordTest, ReadsTheStoredForm) {
  struct Case {
    const char* name;
    value::QuorvaObject body;
    std::optional<std::string> stream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"stream", obj({{"firehoseStreamName", str("s")}, {"includeInLogStreams", kNull}}), "s", ""},
      {"both missing", obj({}), std::nullopt, ""},
      {"include flag kept out", obj({{"includeInLogStreams", value::QuorvaValue::boolean(true)}}),
       std::nullopt, ""},
      {"other fields ignored", obj({{"note", i64(1)}}), std::nullopt, ""},
      {"include flag as text", obj({{"includeInLogStreams", str("yes")}}), std::nullopt,
       "Invalid type: received String, expected Boolean"},
      {"stream as number", obj({{"firehoseStreamName", i64(3)}}), std::nullopt,
       "Invalid type: received Int64, expected String"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadOutcome<AuditLogConfig> out = read_stored<AuditLogConfig>(c.body);
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(out.record.has_value());
      EXPECT_EQ(out.record->firehose_stream_name, c.stream);
    }
  }
  // Written back, the include flag is always null.
  EXPECT_EQ(AuditLogConfig{"s"}.to_object(),
            obj({{"firehoseStreamName", str("s")}, {"includeInLogStreams", kNull}}));
}

TEST(AuditLogConfigRecordTest, TheTableValidatesItsDocuments) {
  const auto& table = database::erased_system_table<AuditLogConfigTable>();
  EXPECT_EQ(table->table_name().to_string(), "_audit_log_config");
  EXPECT_TRUE(table->indexes().empty());
  EXPECT_NO_THROW(table->validate_document(doc_of(obj({}))));
  EXPECT_THROW(table->validate_document(doc_of(obj({{"includeInLogStreams", str("yes")}}))),
               errors::Error);
}

TEST(AuditLogConfigRecordTest, StreamNamesMustCarryTheInstancePrefix) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"customer-audit-logs-calm-otter-12", true},
      {"customer-audit-logs-calm-otter-12-eu", true},
      {"Customer-audit-logs-calm-otter-12", false},
      {"customer-audit-logs-calm-otter-1", false},
      {"", false},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(name);
    try {
      deployment_audit_log::validate_audit_log_firehose_stream_name(name, "calm-otter-12");
      EXPECT_TRUE(ok);
    } catch (const errors::Error& e) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(tag_of(e), "InvalidAuditLogFirehoseStreamName");
      EXPECT_EQ(e.display(),
                "Expected audit log firehose stream name to start with "
                "\"customer-audit-logs-calm-otter-12\" but got " +
                    name);
    }
  }
}

class AuditLogConfigModelTest : public StateDb {};

TEST_F(AuditLogConfigModelTest, GetOrCreateWritesTheDefaultOnce) {
  create_table<AuditLogConfigTable>();
  database::Transaction tx = begin();
  EXPECT_FALSE(run(AuditLogConfigModel(tx).get()).has_value());
  auto created = run(AuditLogConfigModel(tx).get_or_create());
  EXPECT_FALSE(created->value().firehose_stream_name.has_value());
  // Read again, not created again.
  auto again = run(AuditLogConfigModel(tx).get_or_create());
  EXPECT_EQ(again->id(), created->id());
  commit(std::move(tx));

  database::Transaction tx2 = begin();
  auto stored = run(AuditLogConfigModel(tx2).get());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->id(), created->id());
}

TEST_F(AuditLogConfigModelTest, TwoRowsFailTheRead) {
  create_table<AuditLogConfigTable>();
  (void)insert_committed<AuditLogConfigTable>(obj({}));
  (void)insert_committed<AuditLogConfigTable>(obj({{"firehoseStreamName", str("s")}}));
  database::Transaction tx = begin();
  errors::Error e = run_error(AuditLogConfigModel(tx).get_or_create());
  EXPECT_EQ(e.display(), "expected at most 1 document from index _audit_log_config.by_id, got 2");
}

}  // namespace audit_log_config_test
}  // namespace
}  // namespace quorva::model::testing
