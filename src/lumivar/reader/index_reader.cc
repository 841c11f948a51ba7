#include "lumivar/reader/index_reader.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "base/log/log.h"
#include "lumivar/common/thread_name.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

namespace {

constexpr const char* kLogTarget = "lumivar::reader";

struct WarmingState {
  std::mutex mu;  // warming of a generation and a collector tick never overlap
  size_t warming_threads = 1;
  std::vector<std::weak_ptr<Warmer>> warmers;
  bool collector_started = false;
  std::unordered_set<uint64_t> warmed_generations;
  std::shared_ptr<LiveGenerationRegistry> live_generations;
};

// The live warmers, in registered order; the stored list keeps exactly those.
std::vector<std::shared_ptr<Warmer>> pruned_warmers(WarmingState& w) {
  std::vector<std::shared_ptr<Warmer>> live;
  for (const auto& weak : w.warmers) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  w.warmers.assign(live.begin(), live.end());
  return live;
}

// Once a second: let the warmers drop what they keep for generations nobody holds any more. The
// thread ends with the warming state it watches.
void start_collector_maybe(const std::shared_ptr<WarmingState>& state) {
  if (state->collector_started) return;
  try {
    std::thread([weak = std::weak_ptr<WarmingState>(state)] {
      name_current_thread("lumivar-warm-gc");
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::shared_ptr<WarmingState> w = weak.lock();
        if (!w) return;
        std::lock_guard lock(w->mu);
        const auto live = w->live_generations->live();
        std::unordered_set<uint64_t> live_ids;
        for (const auto& g : live) live_ids.insert(g->id);
        if (std::all_of(w->warmed_generations.begin(), w->warmed_generations.end(),
                        [&](uint64_t id) { return live_ids.count(id) > 0; })) {
          continue;
        }
        for (const auto& warmer : pruned_warmers(*w)) warmer->collect_garbage(live);
        w->warmed_generations = std::move(live_ids);
      }
    }).detach();
  } catch (const std::system_error&) {
    throw_lumivar(LumivarError::system_error("Failed to spawn warmer GC thread"));
  }
  state->collector_started = true;
}

// Runs every live warmer on the new searcher, on `warming_threads` threads at most.
void warm_new_searcher_generation(const std::shared_ptr<WarmingState>& state,
                                  const Searcher& searcher) {
  std::lock_guard lock(state->mu);
  const std::vector<std::shared_ptr<Warmer>> warmers = pruned_warmers(*state);
  if (warmers.empty()) return;
  start_collector_maybe(state);
  state->warmed_generations.insert(searcher.generation().id);
  const size_t n = std::min(warmers.size(), state->warming_threads);
  if (n < 2) {
    for (const auto& w : warmers) w->warm_searcher(searcher);
    return;
  }
  std::vector<std::exception_ptr> results(warmers.size());
  std::vector<char> done(warmers.size(), 0);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  try {
    for (size_t t = 0; t < n; ++t) {
      pool.emplace_back([&, t] {
        name_current_thread("lumivar-warm-" + std::to_string(t));
        for (size_t i = next++; i < warmers.size(); i = next++) {
          try {
            warmers[i]->warm_searcher(searcher);
          } catch (...) {
            results[i] = std::current_exception();
          }
          done[i] = 1;
        }
      });
    }
  } catch (const std::system_error& e) {
    next = warmers.size();  // the started threads stop taking work
    for (auto& th : pool) th.join();
    throw_lumivar(system_error_from(e));
  }
  for (auto& th : pool) th.join();
  for (const auto& r : results) {
    if (r) std::rethrow_exception(r);
  }
  if (std::count(done.begin(), done.end(), 1) != static_cast<long>(warmers.size())) {
    throw_lumivar(LumivarError::internal_error("One of the mapped execution failed."));
  }
}

}  // namespace

struct IndexReader::Inner {
  size_t store_cache_blocks = 100;
  Index index;
  std::shared_ptr<WarmingState> warming;
  std::atomic<std::shared_ptr<const Searcher>> current_searcher;
  std::atomic<uint64_t> generation_counter{0};
  std::shared_ptr<LiveGenerationRegistry> live_generations;

  explicit Inner(Index i) : index(std::move(i)) {}

  Searcher create_searcher() {
    return lumivar_op([&] {
      std::vector<SegmentReader> readers;
      {
        std::unique_ptr<DirectoryLock> lock;
        try {
          lock = index.directory().acquire_lock(meta_lock());
        } catch (const errors::Error& e) {
          if (const auto* l = dynamic_cast<const LockError*>(&e.root()))
            throw_lumivar(LumivarError::lock_failure(*l));
          throw;
        }
        for (const Segment& segment : index.searchable_segments())
          readers.push_back(SegmentReader::open(segment));
      }
      SearcherGeneration g;
      g.id = generation_counter.fetch_add(1);
      for (const SegmentReader& r : readers) g.segments[r.segment_id()] = r.delete_opstamp();
      std::shared_ptr<const SearcherGeneration> generation =
          live_generations->register_generation(std::move(g));
      std::vector<StoreReader> stores;
      stores.reserve(readers.size());
      for (const SegmentReader& r : readers)
        stores.push_back(r.get_store_reader(store_cache_blocks));
      Searcher searcher(index, std::move(readers), std::move(stores), std::move(generation));
      warm_new_searcher_generation(warming, searcher);
      return searcher;
    });
  }

  void install(Searcher s) {
    current_searcher.store(std::make_shared<const Searcher>(std::move(s)));
  }
};

IndexReader IndexReaderBuilder::try_into() const {
  auto inner = std::make_shared<IndexReader::Inner>(index);
  inner->store_cache_blocks = store_cache_blocks;
  inner->live_generations = std::make_shared<LiveGenerationRegistry>();
  inner->warming = std::make_shared<WarmingState>();
  inner->warming->warming_threads = warming_threads;
  inner->warming->warmers = warmers;
  inner->warming->live_generations = inner->live_generations;
  inner->install(inner->create_searcher());
  IndexReader reader;
  reader.inner_ = inner;
  if (reload_mode == ReloadMode::kOnMetaChange) {
    reader.watch_handle_ = lumivar_op([&] {
      return inner->index.directory().watch([inner] {
        try {
          inner->install(inner->create_searcher());
        } catch (const errors::Error& e) {
          log::error(kLogTarget, "Error while loading searcher after commit was detected. {}",
                     to_lumivar_error(e).debug_string());
        }
      });
    });
  }
  return reader;
}

Searcher IndexReader::searcher() const { return *inner_->current_searcher.load(); }

void IndexReader::reload() const { inner_->install(inner_->create_searcher()); }

IndexReaderBuilder Index::reader_builder() const { return IndexReaderBuilder(*this); }

IndexReader Index::reader() const { return reader_builder().try_into(); }

}  // namespace quorva::lumivar
