#pragma once
// The one analyzer of every text index: the memory index, the query compiler and the disk
// segments must all cut text the same way, or query tokens would not match indexed ones.
#include <cstdint>
#include <string>

#include "common/document_index_keys/document_index_keys.h"
#include "lumivar/tokenizer/text_analyzer.h"

namespace quorva::text_search {

// The name under which engine indexes register the analyzer.
inline constexpr const char* kQuorvaEnName = "quorva_en";
// Tokens of this many UTF-8 bytes or more (counted before lower-casing) are dropped.
inline constexpr uint64_t kMaxTokenBytes = 32;

// A new analyzer, sharing nothing with others: `SimpleTokenizer`, then `RemoveLongFilter`(32),
// then `LowerCaser`.
lumivar::TextAnalyzer quorva_en();

// The distinct token texts of `text` under `quorva_en`, with no limit on their number.
common::document_index_keys::SearchValueTokens tokenize(std::string text);

}  // namespace quorva::text_search
