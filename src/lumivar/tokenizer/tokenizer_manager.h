#pragma once
// The registry of text analyzers by name. Copies share one map; `get` hands out a private clone,
// so callers tokenize without holding the registry's lock.
//
// `TokenizerManager::default_manager` registers "raw" (the whole text), "default" (simple
// tokens, those of 40 bytes or more dropped, lower-cased), "en_stem" (the same, then the English
// Snowball stemmer) and "whitespace".
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumivar/tokenizer/text_analyzer.h"

namespace quorva::lumivar {

class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();
  static TokenizerManager default_manager();

  // Replaces an analyzer registered under the same name. A handle on the shared registry: every
  // copy sees it.
  void register_analyzer(std::string_view name, TextAnalyzer analyzer) const;
  // A clone of the analyzer, or nothing when the name is not registered.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Inner {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, TextAnalyzer> analyzers;
  };
  std::shared_ptr<Inner> inner_;
};

// The empty analyzer: no token for any text.
TextAnalyzer empty_analyzer();

}  // namespace quorva::lumivar
