// Many concurrent writers on one database over SQLite, on the production runtime: workers move
// money between accounts in transactions retried on conflicts. Serializable commits keep the total
// constant in every snapshot a reader takes, and every transfer whose commit succeeded is in the
// store after a restart (none is lost, none is applied twice).
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/identity/identity.h"
#include "database/database.h"
#include "database/tests/database_test_util.h"
#include "errors/error_chain.h"
#include "runtime/prod.h"
#include "sqlite/sqlite_persistence.h"

namespace quorva::database {
namespace {
namespace concurrency_test {

// The workload. Under AddressSanitizer the full count takes minutes, so the sanitizer build runs
// a tenth of it; a release build runs the full 20,000 transfers.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kTransfers = 2000;
#else
constexpr int kTransfers = 20000;
#endif
constexpr int kWorkers = 32;
constexpr int kAccounts = 100;
constexpr int64_t kInitialBalance = 1000;
// Every this many transfers a worker also checks the total in a read-only transaction.
constexpr int kCheckEvery = 50;

using testing::create_table;
using testing::insert_doc;
using testing::int_field;
using testing::int_object;
using testing::must_get;
using value::ResolvedDocumentId;

struct Transfer {
  int from;
  int to;
  int64_t amount;
};

// What one worker did: its committed transfers, and the number of attempts that lost a race.
struct WorkerLog {
  std::vector<Transfer> committed;
  uint64_t conflicts = 0;
  uint64_t totals_checked = 0;
  std::optional<std::string> failure;
};

runtime::Future<std::vector<ResolvedDocumentId>> create_accounts(Database db) {
  co_await create_table(db, "accounts");
  Transaction tx = co_await db.begin_system();
  std::vector<ResolvedDocumentId> ids;
  for (int i = 0; i < kAccounts; ++i) {
    value::QuorvaObject account = int_object({{"balance", kInitialBalance}, {"transfers", 0}});
    ids.push_back(co_await insert_doc(tx, "accounts", std::move(account)));
  }
  const char* source = "create_accounts";
  co_await db.commit_with_write_source(std::move(tx), source);
  co_return ids;
}

// The body of one transfer: read both accounts, write both.
runtime::Future<int> apply_transfer(Transaction& tx, ResolvedDocumentId from, ResolvedDocumentId to,
                                    int64_t amount) {
  auto a = co_await must_get(tx, from);
  auto b = co_await must_get(tx, to);
  value::QuorvaObject new_a = int_object({{"balance", int_field(a, "balance") - amount},
                                          {"transfers", int_field(a, "transfers") + 1}});
  value::QuorvaObject new_b = int_object({{"balance", int_field(b, "balance") + amount},
                                          {"transfers", int_field(b, "transfers") + 1}});
  co_await tx.replace_inner(from, std::move(new_a));
  co_await tx.replace_inner(to, std::move(new_b));
  co_return 0;
}

// The total of all balances in one snapshot.
runtime::Future<int64_t> total_balance(Database db, std::vector<ResolvedDocumentId> ids) {
  Transaction tx = co_await db.begin_system();
  int64_t total = 0;
  for (const auto& id : ids) total += int_field(co_await must_get(tx, id), "balance");
  co_return total;
}

runtime::Future<void> worker(Database db, std::vector<ResolvedDocumentId> ids, int index,
                             int transfers, WorkerLog* log) {
  std::mt19937_64 rng(0x5eed + index);
  std::uniform_int_distribution<int> account(0, kAccounts - 1);
  std::uniform_int_distribution<int64_t> amount(1, 50);
  const WriteSource source = WriteSource::system("transfer");
  try {
    for (int n = 0; n < transfers; ++n) {
      const int from = account(rng);
      int to = account(rng);
      while (to == from) to = account(rng);
      const int64_t value = amount(rng);
      // (Captured as locals: g++ 12 miscompiles a lambda that captures a coroutine parameter
      // inside a co_await expression.)
      const ResolvedDocumentId from_id = ids[from];
      const ResolvedDocumentId to_id = ids[to];
      auto body = [from_id, to_id, value](Transaction& tx) {
        return apply_transfer(tx, from_id, to_id, value);
      };
      // A transfer that loses its races three times in a row is started again until it commits.
      while (true) {
        try {
          co_await db.execute_with_occ_retries(common::identity::Identity::system(), nullptr,
                                               source, body);
          break;
        } catch (const errors::Error& e) {
          if (!errors::is_occ(e)) throw;
          ++log->conflicts;
        }
      }
      log->committed.push_back(Transfer{from, to, value});
      if (n % kCheckEvery == 0) {
        const int64_t total = co_await total_balance(db, ids);
        if (total != kInitialBalance * kAccounts) {
          throw errors::Error("total balance " + std::to_string(total) + " in a snapshot");
        }
        ++log->totals_checked;
      }
    }
  } catch (const errors::Error& e) {
    log->failure = e.chain();
  }
}

// Starts every worker and waits for all of them.
runtime::Future<void> run_workers(runtime::RuntimePtr rt, Database db,
                                  std::vector<ResolvedDocumentId> ids,
                                  std::vector<WorkerLog>* logs) {
  std::vector<std::unique_ptr<runtime::SpawnHandle>> handles;
  for (int i = 0; i < kWorkers; ++i) {
    const int share = kTransfers / kWorkers + (i < kTransfers % kWorkers ? 1 : 0);
    handles.push_back(rt->spawn("transfer_worker", worker(db, ids, i, share, &(*logs)[i])));
  }
  for (auto& h : handles) co_await h->join();
}

struct Account {
  int64_t balance = 0;
  int64_t transfers = 0;
};

runtime::Future<std::vector<Account>> read_accounts(Database db,
                                                    std::vector<ResolvedDocumentId> ids) {
  Transaction tx = co_await db.begin_system();
  std::vector<Account> out;
  for (const auto& id : ids) {
    auto doc = co_await must_get(tx, id);
    out.push_back(Account{int_field(doc, "balance"), int_field(doc, "transfers")});
  }
  co_return out;
}

TEST(DatabaseConcurrency, TransfersKeepTheTotalAndSurviveReopen) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/db.sqlite3";
  auto executor = runtime::init_executor();
  auto rt = runtime::ProdRuntime::make(executor);

  std::vector<ResolvedDocumentId> ids;
  std::vector<WorkerLog> logs(kWorkers);
  {
    auto store = rt->block_on("main", sqlite::SqlitePersistence::open(path, rt));
    Database db = rt->block_on("main", Database::load(store, rt, DatabaseOptions{}));
    ids = rt->block_on("main", create_accounts(db));
    rt->block_on("main", run_workers(rt, db, ids, &logs));
    rt->block_on("main", db.shutdown());
  }

  std::vector<Account> expected(kAccounts, Account{kInitialBalance, 0});
  uint64_t committed = 0, conflicts = 0, checks = 0;
  for (const WorkerLog& log : logs) {
    ASSERT_FALSE(log.failure.has_value()) << *log.failure;
    for (const Transfer& t : log.committed) {
      expected[t.from].balance -= t.amount;
      expected[t.from].transfers += 1;
      expected[t.to].balance += t.amount;
      expected[t.to].transfers += 1;
    }
    committed += log.committed.size();
    conflicts += log.conflicts;
    checks += log.totals_checked;
  }
  EXPECT_EQ(committed, static_cast<uint64_t>(kTransfers));
  EXPECT_GT(checks, 0u);
  // With 32 writers on 100 accounts conflicts happen; they are retried, never lost.
  RecordProperty("conflicts_given_up", std::to_string(conflicts));

  // A restart reads back exactly the committed transfers. The stopped committer's task lets go of
  // the store at its next suspension point, on an executor thread: wait for the file's claim.
  std::shared_ptr<sqlite::SqlitePersistence> store;
  for (int attempt = 0; store == nullptr; ++attempt) {
    try {
      store = rt->block_on("main", sqlite::SqlitePersistence::open(path, rt));
    } catch (const errors::Error& e) {
      ASSERT_LT(attempt, 500) << e.chain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Database db = rt->block_on("main", Database::load(store, rt, DatabaseOptions{}));
  std::vector<Account> stored = rt->block_on("main", read_accounts(db, ids));
  int64_t total = 0;
  for (int i = 0; i < kAccounts; ++i) {
    EXPECT_EQ(stored[i].balance, expected[i].balance) << "account " << i;
    EXPECT_EQ(stored[i].transfers, expected[i].transfers) << "account " << i;
    total += stored[i].balance;
  }
  EXPECT_EQ(total, kInitialBalance * kAccounts);
  rt->block_on("main", db.shutdown());
  // Stop the worker threads before the process tears down what they use.
  executor->shutdown();
}

}  // namespace concurrency_test
}  // namespace
}  // namespace quorva::database
