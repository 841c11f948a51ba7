// Canonical URLs: the destination's text forms, the stored form, and the model's reads and
// writes (set, unchanged set, replacement, unset, several rows for one destination, a broken row,
// and two writers racing).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "errors/error_chain.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/tests/state_test_util.h"

namespace quorva::model::testing {
namespace {
namespace canonical_urls_test {

using canonical_urls::CanonicalUrl;
using canonical_urls::CanonicalUrlMap;
using canonical_urls::CanonicalUrlsModel;
using canonical_urls::CanonicalUrlsTable;
using common::http::request_destination_from_str;
using common::http::RequestDestination;

constexpr RequestDestination kCloud = RequestDestination::QuorvaCloud;
constexpr RequestDestination kSite = RequestDestination::QuorvaSite;

value::QuorvaObject row(std::string destination, std::string url) {
  return obj({{"requestDestination", str(std::move(destination))}, {"url", str(std::move(url))}});
}

TEST(RequestDestinationTest, TextForms) {
  EXPECT_EQ(request_destination_from_str("quorvaCloud"), kCloud);
  EXPECT_EQ(request_destination_from_str("quorvaSite"), kSite);
  EXPECT_EQ(common::http::to_string(kSite), "quorvaSite");
  for (const char* bad : {"QuorvaCloud", "quorvaSite ", "", "site"}) {
    try {
      (void)request_destination_from_str(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.display(), std::string("Invalid request destination: ") + bad);
    }
  }
}

TEST(CanonicalUrlRecordTest, StoredForm) {
  CanonicalUrl record{kSite, "https://example.com/x?y"};
  EXPECT_EQ(record.to_object(), row("quorvaSite", "https://example.com/x?y"));

  struct Case {
    const char* name;
    value::QuorvaObject body;
    std::optional<CanonicalUrl> record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"extra key",
       obj({{"requestDestination", str("quorvaCloud")}, {"url", str("")}, {"x", i64(1)}}),
       CanonicalUrl{kCloud, ""}, ""},
      {"destination in other case", row("QuorvaCloud", "u"), std::nullopt,
       "Invalid request destination: QuorvaCloud"},
      {"missing url", obj({{"requestDestination", str("quorvaSite")}}), std::nullopt,
       "missing field `url`"},
      {"url not a string", obj({{"requestDestination", str("quorvaSite")}, {"url", i64(3)}}),
       std::nullopt, "Invalid type: received Int64, expected String"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_stored<CanonicalUrl>(c.body);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.record, c.record);
  }
}

TEST(CanonicalUrlsTableTest, Definition) {
  const auto& table = database::erased_system_table<CanonicalUrlsTable>();
  EXPECT_EQ(table->table_name().to_string(), "_canonical_urls");
  EXPECT_TRUE(table->indexes().empty());
  EXPECT_FALSE(table->virtual_table().has_value());
  EXPECT_NO_THROW(table->validate_document(doc_of(row("quorvaCloud", "https://a"))));
  EXPECT_THROW(table->validate_document(doc_of(row("cloud", "https://a"))), errors::Error);
}

class CanonicalUrlsModelTest : public StateDb {
 protected:
  void SetUp() override {
    StateDb::SetUp();
    create_table<CanonicalUrlsTable>();
  }

  // Destination -> (url, id) of what the model returns.
  std::map<RequestDestination, std::pair<std::string, value::ResolvedDocumentId>> urls(
      database::Transaction& tx) {
    std::map<RequestDestination, std::pair<std::string, value::ResolvedDocumentId>> out;
    for (const auto& [d, doc] : run(CanonicalUrlsModel(tx).get_canonical_urls())) {
      EXPECT_EQ(doc.value().request_destination, d);
      out.emplace(d, std::make_pair(doc.value().url, doc.id()));
    }
    return out;
  }
};

TEST_F(CanonicalUrlsModelTest, SetReplaceAndUnset) {
  database::Transaction tx = begin();
  EXPECT_TRUE(run(CanonicalUrlsModel(tx).get_canonical_urls()).empty());
  run(CanonicalUrlsModel(tx).unset_canonical_url(kCloud));
  EXPECT_TRUE(tx.writes().is_empty());

  run(CanonicalUrlsModel(tx).set_canonical_url(kSite, "https://site.example"));
  run(CanonicalUrlsModel(tx).set_canonical_url(kCloud, ""));
  auto first = urls(tx);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.begin()->first, kCloud);  // ordered quorvaCloud first
  EXPECT_EQ(first.at(kCloud).first, "");    // any text is kept verbatim
  EXPECT_EQ(first.at(kSite).first, "https://site.example");
  commit(std::move(tx));

  // The same URL again writes nothing; the row keeps its id.
  tx = begin();
  run(CanonicalUrlsModel(tx).set_canonical_url(kSite, "https://site.example"));
  EXPECT_TRUE(tx.writes().is_empty());
  EXPECT_EQ(urls(tx).at(kSite).second, first.at(kSite).second);

  // A different URL replaces the row with a new one.
  run(CanonicalUrlsModel(tx).set_canonical_url(kSite, "https://other.example"));
  auto second = urls(tx);
  EXPECT_EQ(second.at(kSite).first, "https://other.example");
  EXPECT_NE(second.at(kSite).second, first.at(kSite).second);
  EXPECT_FALSE(run(tx.get(first.at(kSite).second)).has_value());
  EXPECT_EQ(second.at(kCloud), first.at(kCloud));
  commit(std::move(tx));

  // Unset deletes only that destination's row, and the change is committed.
  tx = begin();
  run(CanonicalUrlsModel(tx).unset_canonical_url(kCloud));
  commit(std::move(tx));
  load_in_memory<CanonicalUrlsTable>();
  tx = begin();
  auto third = urls(tx);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third.at(kSite), second.at(kSite));
}

TEST_F(CanonicalUrlsModelTest, NewestRowOfADestinationWins) {
  value::ResolvedDocumentId older = insert_committed<CanonicalUrlsTable>(row("quorvaCloud", "old"));
  // The test clock stands still: without this the two rows could share a creation time (commit
  // timestamps a nanosecond apart read as one millisecond figure), and their order would be the
  // order of their random ids.
  rt_->advance(std::chrono::milliseconds(1));
  value::ResolvedDocumentId newer = insert_committed<CanonicalUrlsTable>(row("quorvaCloud", "new"));
  database::Transaction tx = begin();
  EXPECT_EQ(urls(tx).at(kCloud), std::make_pair(std::string("new"), newer));
  run(CanonicalUrlsModel(tx).unset_canonical_url(kCloud));
  EXPECT_EQ(urls(tx).at(kCloud), std::make_pair(std::string("old"), older));
}

TEST_F(CanonicalUrlsModelTest, BrokenRowFailsEveryOperation) {
  (void)insert_committed<CanonicalUrlsTable>(row("quorvaCloud", "https://a"));
  value::ResolvedDocumentId bad = insert_committed<CanonicalUrlsTable>(row("QuorvaSite", "x"));
  for (bool in_memory : {false, true}) {
    SCOPED_TRACE(in_memory);
    if (in_memory) load_in_memory<CanonicalUrlsTable>();
    database::Transaction tx = begin();
    std::vector<errors::Error> errors;
    errors.push_back(run_error(CanonicalUrlsModel(tx).get_canonical_urls()));
    errors.push_back(run_error(CanonicalUrlsModel(tx).set_canonical_url(kCloud, "https://b")));
    errors.push_back(run_error(CanonicalUrlsModel(tx).unset_canonical_url(kCloud)));
    for (const auto& e : errors) {
      EXPECT_EQ(e.chain(), "Failed to parse document id: " + bad.display() +
                               ": Invalid request destination: QuorvaSite");
    }
    EXPECT_TRUE(tx.writes().is_empty());
  }
}

TEST_F(CanonicalUrlsModelTest, ConcurrentWritersConflict) {
  database::Transaction a = begin();
  database::Transaction b = begin();
  run(CanonicalUrlsModel(a).set_canonical_url(kCloud, "https://a"));
  run(CanonicalUrlsModel(b).set_canonical_url(kSite, "https://b"));
  commit(std::move(a));
  errors::Error e = run_error(db_->commit_with_write_source(std::move(b), "state_test"));
  EXPECT_TRUE(errors::is_occ(e)) << e.chain();
}

}  // namespace canonical_urls_test
}  // namespace
}  // namespace quorva::model::testing
