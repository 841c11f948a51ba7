// Finding the text subscribers a commit invalidates: the subscriptions' token tries against a
// linear scan of every subscriber's reads.
//
// 100k subscribers on one text index, each reading 1 to 3 words drawn uniformly from the corpus
// vocabulary (half of them with the last word as a prefix). Each commit writes 10 paragraphs of
// the corpus. Ours asks `TextSearchSubscriptions` (filter matches, then token matches, per written
// key value); the peer calls `overlaps_search_index_key_value` of every subscriber's reads for
// every written key value. Both must find the same subscribers.
//
// The second configuration gives every subscriber one filter condition (one of 100 channel
// values) and every paragraph a random channel. The tries then notify a subscriber whose filter
// value a write meets, whatever its tokens, so ours finds a superset of the peer's set; the line
// reports both sizes.
//
//   text_subscriptions_compare <paragraphs file> [commits]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/query/search.h"
#include "search/query/compile.h"
#include "search/query/query_reads.h"
#include "search/schema.h"
#include "text_search/quorva_en.h"

namespace {

using namespace quorva;  // NOLINT
using common::document_index_keys::SearchIndexKeyValue;
using common::query::FilterValue;
using common::query::InternalSearch;
using common::query::InternalSearchFilterExpression;
using Clock = std::chrono::steady_clock;

constexpr size_t kSubscribers = 100'000;
constexpr size_t kWritesPerCommit = 10;
constexpr int64_t kChannels = 100;

value::FieldPath path(const char* p) { return value::FieldPath::from_str(p); }

common::types::TabletIndexName index_name() {
  value::TabletId t;
  t.bytes.fill(0x42);
  return common::types::TabletIndexName::create(t, "search");
}

struct Config {
  const char* name;
  bool filters;
};

// Commits per second of both, and the invalidated subscribers each found in all.
struct Outcome {
  double ours;
  double peer;
  uint64_t ours_found;
  uint64_t peer_found;
};

Outcome run(const Config& config, const std::vector<std::string>& paragraphs,
            const std::vector<std::string>& vocabulary, size_t commits) {
  std::mt19937_64 rng(50);
  const search::LumivarSearchIndexSchema schema = search::LumivarSearchIndexSchema::make(
      common::search_index::TextIndexSpec{path("body"), {path("channel")}});
  std::vector<search::QueryReads> reads;
  reads.reserve(kSubscribers);
  search::TextSearchSubscriptions subscriptions;
  for (size_t i = 0; i < kSubscribers; ++i) {
    std::string text;
    for (int w = 1 + static_cast<int>(rng() % 3); w > 0; --w) {
      text += vocabulary[rng() % vocabulary.size()] + " ";
    }
    std::vector<InternalSearchFilterExpression> f{
        {InternalSearchFilterExpression::Search{path("body"), text}}};
    if (config.filters) {
      const value::QuorvaValue channel =
          value::QuorvaValue::int64(static_cast<int64_t>(rng() % kChannels));
      f.push_back({InternalSearchFilterExpression::Eq{path("channel"),
                                                      FilterValue::from_search_value(&channel)}});
    }
    InternalSearch search{std::move(f), value::TableName::from_str("app"), index_name()};
    reads.push_back(search::compile(schema, search, rng() % 2 == 0).reads);
    subscriptions.insert(i, index_name(), reads.back());
  }
  const search::TextSearchSubscription& subscription = *subscriptions.get(index_name());

  std::vector<std::vector<SearchIndexKeyValue>> writes(commits);
  for (auto& commit : writes) {
    for (size_t w = 0; w < kWritesPerCommit; ++w) {
      SearchIndexKeyValue::FilterValues filters;
      const value::QuorvaValue channel =
          value::QuorvaValue::int64(static_cast<int64_t>(rng() % kChannels));
      filters.emplace(path("channel"), FilterValue::from_search_value(&channel));
      commit.emplace_back(path("body"), std::move(filters),
                          text_search::tokenize(paragraphs[rng() % paragraphs.size()]));
    }
  }

  Outcome out{0, 0, 0, 0};
  std::vector<std::set<uint64_t>> ours(commits);
  const auto ours_start = Clock::now();
  for (size_t c = 0; c < commits; ++c) {
    std::set<uint64_t>& found = ours[c];
    const auto notify = [&](uint64_t id) { found.insert(id); };
    for (const SearchIndexKeyValue& kv : writes[c]) {
      search::TextSearchSubscriptions::add_filter_conditions_matches(subscription, kv, notify);
      search::TextSearchSubscriptions::add_fuzzy_matches(subscription, kv, notify);
    }
  }
  const double ours_secs = std::chrono::duration<double>(Clock::now() - ours_start).count();

  std::vector<std::set<uint64_t>> peer(commits);
  const auto peer_start = Clock::now();
  for (size_t c = 0; c < commits; ++c) {
    for (const SearchIndexKeyValue& kv : writes[c]) {
      for (size_t i = 0; i < reads.size(); ++i) {
        if (reads[i].overlaps_search_index_key_value(kv)) peer[c].insert(i);
      }
    }
  }
  const double peer_secs = std::chrono::duration<double>(Clock::now() - peer_start).count();

  for (size_t c = 0; c < commits; ++c) {
    const bool superset =
        std::includes(ours[c].begin(), ours[c].end(), peer[c].begin(), peer[c].end());
    if (config.filters ? !superset : ours[c] != peer[c]) {
      std::fprintf(stderr, "%s: commit %zu: the tries found %zu subscribers, the scan %zu\n",
                   config.name, c, ours[c].size(), peer[c].size());
      std::exit(1);
    }
    out.ours_found += ours[c].size();
    out.peer_found += peer[c].size();
  }
  out.ours = static_cast<double>(commits) / ours_secs;
  out.peer = static_cast<double>(commits) / peer_secs;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <paragraphs file> [commits]\n", argv[0]);
    return 2;
  }
  const size_t commits = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  std::vector<std::string> paragraphs;
  std::set<std::string> vocabulary;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      if (line.size() < 40) continue;
      const common::document_index_keys::SearchValueTokens tokens = text_search::tokenize(line);
      for (const auto& token : tokens.tokens()) vocabulary.emplace(token.view());
      paragraphs.push_back(std::move(line));
    }
  }
  if (paragraphs.empty()) {
    std::fprintf(stderr, "no paragraphs in %s\n", argv[1]);
    return 1;
  }
  const std::vector<std::string> words(vocabulary.begin(), vocabulary.end());
  std::printf("%zu paragraphs, %zu words; %zu subscribers, %zu commits of %zu writes\n",
              paragraphs.size(), words.size(), kSubscribers, commits, kWritesPerCommit);
  for (const Config& config :
       {Config{"text subscriptions", false}, Config{"text subscriptions with one filter", true}}) {
    const Outcome o = run(config, paragraphs, words, commits);
    std::printf("%s: found %.1f (tries) and %.1f (scan) subscribers per commit\n", config.name,
                static_cast<double>(o.ours_found) / static_cast<double>(commits),
                static_cast<double>(o.peer_found) / static_cast<double>(commits));
    std::printf("%s: ours %.1f, peer %.2f, ratio %.1f (commits/s, higher is better)\n", config.name,
                o.ours, o.peer, o.ours / o.peer);
  }
  return 0;
}
