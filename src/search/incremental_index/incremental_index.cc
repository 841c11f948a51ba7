#include "search/incremental_index/incremental_index.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <set>

#include "base/error/error.h"
#include "common/runtime/join_buffer_unordered.h"
#include "common/runtime/propagate_tracing_blocking.h"
#include "lumivar/directory/mmap_directory.h"
#include "lumivar/indexer/merger.h"
#include "search/disk_index/temp_dir.h"
#include "search/disk_index/upload.h"
#include "search/metrics.h"
#include "text_search/text_index.h"
#include "text_search/tracker/search_memory_id_tracker.h"

namespace quorva::search::incremental_index {

namespace fs = std::filesystem;
namespace tracker = text_search::tracker;
using disk_index::TempDir;

namespace {

std::string bytes_debug(const std::vector<uint8_t>& b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b[i]);
  return out + "]";
}

}  // namespace

void TermDeletionsByField::increment_num_docs_deleted_for_term(lumivar::Field field,
                                                               std::vector<uint8_t> value) {
  fields[field].term_documents_deleted[std::move(value)] += 1;
}

runtime::Future<UpdatableTextSegment> UpdatableTextSegment::download(FragmentedTextSegment segment,
                                                                     storage::StoragePtr storage) {
  auto downloading = disk_index::download_single_files(
      storage, {{segment.id_tracker_key, "id_tracker"},
                {segment.alive_bitset_key, "lumivar_alive_bitset"},
                {segment.deleted_terms_table_key, "deleted_terms"}});
  std::shared_ptr<const TempDir> tmp = co_await std::move(downloading);
  auto loading = runtime::propagate_tracing_blocking([tmp] {
    auto ids = std::make_shared<const common::id_tracker::StaticIdTracker>(
        common::id_tracker::StaticIdTracker::load_from_path(tmp->path() / "id_tracker"));
    return std::make_pair(std::move(ids),
                          tracker::MemoryDeletionTracker::load(tmp->path() / "lumivar_alive_bitset",
                                                               tmp->path() / "deleted_terms"));
  });
  auto loaded = co_await std::move(loading);
  co_return UpdatableTextSegment{std::move(loaded.first), std::move(segment),
                                 std::move(loaded.second), 0};
}

runtime::Future<FragmentedTextSegment> UpdatableTextSegment::upload_metadata(
    UpdatableTextSegment self, storage::StoragePtr storage) {
  if (self.num_new_deletes == 0) co_return self.segment;
  std::vector<uint8_t> alive;
  std::vector<uint8_t> terms;
  std::move(self.deletion_tracker).write(alive, terms);
  auto alive_bytes = std::make_shared<const std::string>(alive.begin(), alive.end());
  auto terms_bytes = std::make_shared<const std::string>(terms.begin(), terms.end());
  using Tagged = std::pair<int, ObjectKey>;
  auto tag = [](int i, runtime::Future<ObjectKey> f) -> runtime::Future<Tagged> {
    ObjectKey k = co_await std::move(f);
    co_return Tagged(i, std::move(k));
  };
  std::vector<std::function<runtime::Future<Tagged>()>> ops;
  ops.push_back([=] {
    return tag(0, disk_index::upload_single_file(alive_bytes, storage, "alive_bitset",
                                                 SearchFileType::TextAliveBitset));
  });
  ops.push_back([=] {
    return tag(1, disk_index::upload_single_file(terms_bytes, storage, "deleted_terms",
                                                 SearchFileType::TextDeletedTerms));
  });
  std::vector<Tagged> done =
      co_await runtime::try_join_buffer_unordered<Tagged>("upload_metadata", std::move(ops), 2);
  FragmentedTextSegment out = self.segment;
  for (auto& [i, k] : done) {
    if (i == 0) out.alive_bitset_key = k;
    if (i == 1) out.deleted_terms_table_key = k;
  }
  out.num_deleted_documents += self.num_new_deletes;
  co_return out;
}

std::optional<ObjectKey> PreviousTextSegments::delete_document(const value::InternalId& id) {
  for (auto& [key, seg] : segments) {
    std::optional<uint32_t> offset = seg.id_tracker->lookup(id.bytes());
    if (!offset) continue;
    if (*offset >= seg.deletion_tracker.alive_bitset.max_value()) {
      throw errors::Error(fmt::format(
          "Id tracker offset {} of segment {} lies outside its alive bitset of {} documents",
          *offset, key.as_str(), seg.deletion_tracker.alive_bitset.max_value()));
    }
    if (!seg.deletion_tracker.alive_bitset.contains(*offset)) continue;
    seg.num_new_deletes += 1;
    seg.deletion_tracker.alive_bitset.remove(*offset);
    return key;
  }
  return std::nullopt;
}

void PreviousTextSegments::update_term_deletion_metadata(
    std::vector<std::pair<ObjectKey, tracker::SegmentTermMetadata>> updates) {
  for (auto& [key, meta] : updates) {
    auto it = segments.find(key);
    if (it == segments.end()) throw errors::Error("Segment key not found");
    if (it->second.num_new_deletes == 0) {
      throw errors::Error("Trying to update term metadata without any new deletes?");
    }
    it->second.deletion_tracker.update_term_metadata(std::move(meta));
  }
}

void SegmentStatisticsUpdates::on_document_deleted(const FragmentedTextSegment& segment,
                                                   const std::vector<DocumentTerm>& terms) {
  TermDeletionsByField& deletions = by_segment[segment.segment_key];
  std::map<lumivar::Field, std::set<std::vector<uint8_t>>> distinct;
  for (const DocumentTerm& t : terms) {
    const lumivar::Term& term =
        std::visit([](const auto& v) -> const lumivar::Term& { return v.term; }, t.v);
    const lumivar::Field field = term.field();
    const std::span<const uint8_t> value = term.value_bytes();
    deletions.fields[field].num_terms_deleted += 1;
    distinct[field].emplace(value.begin(), value.end());
  }
  for (auto& [field, values] : distinct) {
    for (const std::vector<uint8_t>& v : values)
      deletions.increment_num_docs_deleted_for_term(field, v);
  }
}

runtime::Future<std::pair<ObjectKey, tracker::SegmentTermMetadata>>
fetch_segment_term_ordinal_and_remap_deletes(std::shared_ptr<SegmentTermMetadataFetcher> fetcher,
                                             storage::StoragePtr storage, ObjectKey segment_key,
                                             TermDeletionsByField deletions,
                                             SearchIndexMetricLabels labels) {
  std::map<lumivar::Field, std::vector<std::vector<uint8_t>>> lists;
  for (const auto& [field, d] : deletions.fields) {
    std::vector<std::vector<uint8_t>>& l = lists[field];
    for (const auto& [term, count] : d.term_documents_deleted) l.push_back(term);
  }
  std::map<lumivar::Field, std::vector<uint64_t>> ordinals =
      co_await fetcher->fetch_term_ordinals(storage, segment_key, lists, labels);
  tracker::SegmentTermMetadata out;
  for (const auto& [field, d] : deletions.fields) {
    auto ords = ordinals.find(field);
    if (ords == ordinals.end()) {
      throw errors::Error(
          fmt::format("Failed to fetch term ordinals for {}", field.debug_string()));
    }
    auto values = lists.find(field);
    if (values == lists.end()) {
      throw errors::Error(fmt::format("Failed to find values for {}", field.debug_string()));
    }
    tracker::FieldTermMetadata meta;
    const size_t n = std::min(ords->second.size(), values->second.size());
    for (size_t i = 0; i < n; ++i) {
      auto count = d.term_documents_deleted.find(values->second[i]);
      if (count == d.term_documents_deleted.end()) {
        throw errors::Error(
            fmt::format("Failed to find deleted docs for {}", bytes_debug(values->second[i])));
      }
      meta.term_documents_deleted[ords->second[i]] = count->second;
    }
    meta.num_terms_deleted = d.num_terms_deleted;
    out.fields[field] = std::move(meta);
  }
  co_return std::make_pair(std::move(segment_key), std::move(out));
}

runtime::Future<std::vector<std::pair<ObjectKey, tracker::SegmentTermMetadata>>>
fetch_term_ordinals_and_remap_deletes(std::shared_ptr<SegmentTermMetadataFetcher> fetcher,
                                      storage::StoragePtr storage, SearchIndexMetricLabels labels,
                                      SegmentStatisticsUpdates updates) {
  using Result = std::pair<ObjectKey, tracker::SegmentTermMetadata>;
  labels = labels.to_owned();
  std::vector<std::function<runtime::Future<Result>()>> ops;
  for (auto& [key, deletions] : updates.by_segment) {
    ops.push_back([fetcher, storage, key = key, deletions = deletions, labels] {
      return fetch_segment_term_ordinal_and_remap_deletes(fetcher, storage, key, deletions, labels);
    });
  }
  co_return co_await runtime::try_join_buffer_unordered<Result>("text_term_metadata",
                                                                std::move(ops), 20);
}

uint64_t get_size_blocking(const fs::path& path) {
  uint64_t total = 0;
  std::vector<fs::path> stack{path};
  while (!stack.empty()) {
    fs::path p = std::move(stack.back());
    stack.pop_back();
    const fs::file_status st = fs::status(p);
    if (fs::is_regular_file(st)) {
      total += fs::file_size(p);
    } else if (fs::is_directory(st)) {
      for (const fs::directory_entry& e : fs::directory_iterator(p)) stack.push_back(e.path());
    }
  }
  return total;
}

runtime::Future<uint64_t> get_size(fs::path path) {
  const fs::path local = path;
  auto walking = runtime::propagate_tracing_blocking([local] { return get_size_blocking(local); });
  co_return co_await std::move(walking);
}

SearchSegmentForMerge open_text_segment_for_merge(const fs::path& index_dir,
                                                  const fs::path& id_tracker,
                                                  const fs::path& alive_bitset) {
  common::id_tracker::StaticIdTracker ids =
      common::id_tracker::StaticIdTracker::load_from_path(id_tracker);
  lumivar::AliveBitSet alive = tracker::load_alive_bitset(alive_bitset);
  lumivar::Index index = text_search::open_text_index_in_dir(index_dir.string());
  return SearchSegmentForMerge{std::move(index), std::move(ids), std::move(alive)};
}

MergedSegment merge_segments(const std::vector<std::shared_ptr<SearchSegmentForMerge>>& inputs,
                             const fs::path& work_dir) {
  if (inputs.empty()) throw errors::Error("Called merge_segments with an empty vec of segments");
  const lumivar::IndexSettings settings = inputs.front()->index.settings();
  std::vector<lumivar::Segment> segments;
  std::vector<std::optional<lumivar::AliveBitSet>> alive;
  uint64_t expected = 0;
  for (const auto& in : inputs) {
    std::vector<lumivar::Segment> found = in->index.searchable_segments();
    if (found.size() != 1) {
      throw errors::Error(fmt::format("Expected exactly one segment, found {}", found.size()));
    }
    segments.push_back(std::move(found.front()));
    alive.emplace_back(in->alive_bitset);
    expected += in->alive_bitset.num_alive_docs();
  }
  MergedSegment out{work_dir / "index_dir", work_dir / "id_tracker",
                    work_dir / "lumivar_alive_bitset", work_dir / "deleted_terms", 0};
  fs::create_directory(out.index_dir);
  lumivar::FilteredMerge merged = lumivar::merge_filtered_segments(
      segments, settings, std::move(alive), lumivar::MmapDirectory::open(out.index_dir.string()));
  if (merged.doc_mapping.size() != expected) {
    throw errors::Error("Total alive documents expected did not match merged segment id mapping");
  }
  tracker::SearchMemoryIdTracker ids;
  for (size_t i = 0; i < merged.doc_mapping.size(); ++i) {
    const lumivar::DocAddress& old = merged.doc_mapping[i];
    std::optional<common::id_tracker::QuorvaId> id =
        inputs.at(old.segment_ord)->id_tracker.get_quorva_id(old.doc_id);
    if (!id) {
      throw errors::Error(fmt::format("Old id tracker for segment {} is missing id {}",
                                      old.segment_ord, old.doc_id));
    }
    ids.set_link(value::InternalId(*id), static_cast<uint32_t>(i));
  }
  std::move(ids).write(out.id_tracker);
  out.num_documents = merged.doc_mapping.size();
  tracker::MemoryDeletionTracker(static_cast<uint32_t>(out.num_documents))
      .write_to_path(out.alive_bitset, out.deleted_terms);
  return out;
}

runtime::Future<FragmentedTextSegment> fetch_compact_and_upload_text_segment(
    runtime::RuntimePtr rt, archive::ArchiveCacheManager cache, runtime::BoundedThreadPool pool,
    storage::StoragePtr storage, std::vector<FragmentedTextStorageKeys> segments,
    SearchIndexMetricLabels labels) {
  labels = labels.to_owned();
  using Input = std::shared_ptr<SearchSegmentForMerge>;
  // An opened input with the holds that keep its files on disk until the merge is done.
  using Held = std::pair<Input, std::vector<archive::DirHold>>;
  std::vector<std::function<runtime::Future<Held>()>> ops;
  for (const FragmentedTextStorageKeys& keys : segments) {
    ops.push_back([cache, pool, storage, keys, labels]() -> runtime::Future<Held> {
      return [](archive::ArchiveCacheManager c, runtime::BoundedThreadPool p, storage::StoragePtr s,
                FragmentedTextStorageKeys k, SearchIndexMetricLabels l) -> runtime::Future<Held> {
        std::vector<archive::ArchiveRequest> requests = {
            {k.segment, SearchFileType::Text, false},
            {k.id_tracker, SearchFileType::TextIdTracker, true},
            {k.alive_bitset, SearchFileType::TextAliveBitset, true},
            {k.deleted_terms_table, SearchFileType::TextDeletedTerms, true}};
        auto fetching = c.get_all(s, std::move(requests), std::move(l), "fetch_text_segment");
        std::vector<archive::CachedPath> done = co_await std::move(fetching);
        const std::vector<fs::path> paths = {done[0].path, done[1].path, done[2].path};
        auto opening = p.execute([paths] {
          return std::make_shared<SearchSegmentForMerge>(
              open_text_segment_for_merge(paths[0], paths[1], paths[2]));
        });
        Input opened = co_await std::move(opening);
        Held in;
        in.first = std::move(opened);
        for (archive::CachedPath& f : done) in.second.push_back(std::move(f.hold));
        co_return in;
      }(cache, pool, storage, keys, labels);
    });
  }
  std::vector<Held> held =
      co_await runtime::try_join_buffer_unordered<Held>("text_segment_merge", std::move(ops), 20);
  std::vector<Input> inputs;
  std::vector<archive::DirHold> holds;
  for (auto& [in, h] : held) {
    inputs.push_back(std::move(in));
    for (archive::DirHold& d : h) holds.push_back(std::move(d));
  }
  auto work = std::make_shared<disk_index::TempDir>("quorva-text-segment");
  auto shared_inputs = std::make_shared<std::vector<Input>>(std::move(inputs));
  auto merging = pool.execute([work, shared_inputs] {
    MergedSegment m = merge_segments(*shared_inputs, work->path());
    const uint64_t bytes = get_size_blocking(m.index_dir);
    return std::make_pair(m, bytes);
  });
  auto merged_and_size = co_await std::move(merging);
  const MergedSegment merged = merged_and_size.first;
  const uint64_t size = merged_and_size.second;
  log_compacted_segment_size_bytes(size, SearchType::Text);
  shared_inputs.reset();
  holds.clear();
  disk_index::TextSegmentFiles files{merged.index_dir, merged.id_tracker, merged.alive_bitset,
                                     merged.deleted_terms};
  auto uploading =
      disk_index::upload_text_segment(rt, storage, std::move(files), merged.num_documents, size);
  FragmentedTextSegment out = co_await std::move(uploading);
  work.reset();
  co_return out;
}

}  // namespace quorva::search::incremental_index
