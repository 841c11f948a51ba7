#pragma once
// `IndexReader`: hands out the current `Searcher` of an index. The first searcher is built with
// the reader; in `kOnMetaChange` mode a new one is built and swapped in each time the folder's
// watcher reports a change of "meta.json", while searchers taken before keep their snapshot. A
// reload that fails is logged ("Error while loading searcher after commit was detected. {}") and
// the current searcher stays.
//
// Searchers are built under the folder's meta lock (".lumivar-meta.lock"), so a segment list and
// its files come from one state of the folder. Warmers, when given, prepare per-snapshot state for
// each new searcher; a "lumivar-warm-gc" thread lets them drop the state of snapshots nobody holds.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lumivar/core/index.h"
#include "lumivar/core/searcher.h"

namespace quorva::lumivar {

enum class ReloadMode { kNever, kOnMetaChange };

class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares what the warmer keeps for the searcher's generation; errors are `LumivarError`s.
  virtual void warm_searcher(const Searcher& searcher) = 0;
  // Drops what it keeps for any generation not in `live`.
  virtual void collect_garbage(
      const std::vector<std::shared_ptr<const SearcherGeneration>>& live) = 0;
};

class IndexReader;

struct IndexReaderBuilder {
  explicit IndexReaderBuilder(Index i) : index(std::move(i)) {}
  Index index;
  ReloadMode reload_mode = ReloadMode::kOnMetaChange;
  std::vector<std::weak_ptr<Warmer>> warmers;
  size_t warming_threads = 1;
  size_t store_cache_blocks = 100;

  // The reader, or the first searcher's error, or that of subscribing to the watcher.
  IndexReader try_into() const;
};

class IndexReader {
 public:
  // The current searcher: an atomic load, never waiting for a reload in progress.
  Searcher searcher() const;
  // Builds and installs a new searcher now (the reload of a watcher report, run by the caller);
  // its error is thrown and the current searcher stays.
  void reload() const;

  struct Inner;

 private:
  friend struct IndexReaderBuilder;
  std::shared_ptr<Inner> inner_;
  WatchHandle watch_handle_;
};

}  // namespace quorva::lumivar
