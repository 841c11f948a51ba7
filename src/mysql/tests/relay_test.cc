// Reads through a proxy that refuses large replies ("message larger than max"): the index scan,
// the document log and the previous-revision lookups fall back to smaller pages and chunks.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete on the frames of coroutine lambdas once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log/log.h"
#include "common/document/tests/test_util.h"
#include "mysql/testing/relay.h"
#include "mysql/testing/test_server.h"

namespace quorva::mysql {
namespace {
namespace relay_test {

namespace cp = common::persistence;
namespace t = common::document::testing;
using common::interval::Interval;
using common::interval::Order;
using sync_types::Timestamp;

// Each document row carries about 1200 bytes.
cp::DocumentLogEntry big(uint8_t fill, uint64_t at) {
  auto id = t::make_id(7, fill);
  cp::DocumentLogEntry e{Timestamp::from_u64(at), id.internal_document_id(), std::nullopt,
                         std::nullopt};
  // Letters from a generator, so that the stored record does not compress below that.
  std::string body(1200, 'a');
  uint64_t x = 0x9e3779b97f4a7c15ULL * (fill + 1);
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  e.value = common::document::ResolvedDocument::make(
      id, common::document::CreationTime::try_from(1000.0), t::O({{"body", t::S(body)}}));
  return e;
}

common::types::IndexId index_id() {
  std::array<uint8_t, 16> id{};
  id.fill(0x44);
  return common::types::IndexId(value::InternalId(id));
}

class RelayTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (HasFatalFailure()) return;
    // The documents go in directly; the reads go through the relay.
    auto direct = run(v5::Persistence::open(pool_, db_, MySqlOptions{.instance_name = "app"},
                                            runtime::ShutdownSignal::empty()));
    std::vector<cp::DocumentLogEntry> docs;
    std::vector<cp::PersistenceIndexEntry> rows;
    for (uint8_t i = 0; i < 12; ++i) {
      docs.push_back(big(i, 10 + i));
      cp::PersistenceIndexEntry e;
      e.ts = docs.back().ts;
      e.index_id = index_id();
      e.key = common::index::IndexKeyBytes(std::vector<uint8_t>(4, i));
      e.value = docs.back().id;
      rows.push_back(std::move(e));
    }
    run(direct->write(docs, rows, cp::ConflictStrategy::Error));
    docs_ = docs;
    auto url = *url::Url::parse(testing::server_url());
    relay_ = std::make_unique<testing::Relay>(*url.port(), 3000);
    std::string relayed = "mysql://" + std::string(url.username()) + ":" +
                          std::string(url.password()) +
                          "@127.0.0.1:" + std::to_string(relay_->port()) + "/";
    relayed_pool_ = make_pool(false, relayed);
    reader_ = std::make_shared<v5::Reader>(v5::Target{relayed_pool_, db_, "app", false});
  }
  void TearDown() override {
    reader_.reset();
    relayed_pool_.reset();
    ServerTest::TearDown();
    relay_.reset();
  }
  std::vector<cp::DocumentLogEntry> docs_;
  std::unique_ptr<testing::Relay> relay_;
  std::shared_ptr<QuorvaMySqlPool> relayed_pool_;
  std::shared_ptr<v5::Reader> reader_;
};

TEST_F(RelayTest, IndexScanFallsBackToSmallerPages) {
  log::CapturedLogs logs;
  auto items = run(cp::collect(*reader_->index_scan(
      index_id(), t::make_id().tablet_id, Timestamp::from_u64(100), Interval::all(), Order::Asc,
      100, std::make_shared<cp::NoopRetentionValidator>())));
  ASSERT_EQ(items.size(), 12u);
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(items[i].first.bytes(), std::vector<uint8_t>(4, i));
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Falling back to page size `5` due to server error: "
                            "message larger than max"));
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Falling back to page size `1` due to repeated server error: "));
  relay_->set_max_reply_bytes(100);
  std::string err;
  try {
    run(cp::collect(*reader_->index_scan(index_id(), t::make_id().tablet_id,
                                         Timestamp::from_u64(100), Interval::all(), Order::Asc, 2,
                                         std::make_shared<cp::NoopRetentionValidator>())));
  } catch (const errors::Error& e) {
    err = e.chain();
  }
  EXPECT_TRUE(
      err.starts_with("Failed to load index rows with minimum page size `1`: message "
                      "larger than max"))
      << err;
}

TEST_F(RelayTest, DocumentLogAndLookupsFallBack) {
  log::CapturedLogs logs;
  auto entries =
      run(cp::collect(*reader_->load_documents(cp::TimestampRange::all(), Order::Desc, 100,
                                               std::make_shared<cp::NoopRetentionValidator>())));
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries.front().ts, Timestamp::from_u64(21));
  EXPECT_TRUE(logs.contains(log::Level::warn, "Falling back to page size `5` due to server error"));

  std::set<cp::PrevRevisionKey> asked;
  for (const auto& d : docs_) asked.insert({d.id, Timestamp::from_u64(1000)});
  auto prev =
      run(reader_->previous_revisions(asked, std::make_shared<cp::NoopRetentionValidator>()));
  EXPECT_EQ(prev.size(), 12u);
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "Falling back to chunk size `5` due to server error"));
  EXPECT_TRUE(logs.contains(log::Level::warn,
                            "Falling back to chunk size `1` due to repeated server error"));
  relay_->set_max_reply_bytes(100);
  std::string err;
  try {
    run(reader_->previous_revisions(asked, std::make_shared<cp::NoopRetentionValidator>()));
  } catch (const errors::Error& e) {
    err = e.chain();
  }
  EXPECT_TRUE(err.starts_with("Failed to load previous revisions with minimum chunk size `1`: "))
      << err;
  EXPECT_GT(relay_->refused(), 0u);
}

}  // namespace relay_test
}  // namespace
}  // namespace quorva::mysql
