#pragma once
// Cutting texts into tokens for the full-text index.
//
// Kinds: "word" (maximal runs of word characters: Alphabetic or a numeric category), "whitespace"
// (pieces between Unicode white space), "prefix" (words and their leading prefixes between the
// length limits) and "multilingual" (ICU word boundaries, each word in NFKC case-folded form; no
// language detection or stop words). Every token then passes the length filter and, unless
// `lowercase` is false, full lower-casing.
#include <functional>
#include <string>
#include <string_view>

#include "vector_engine/segment/types/config.h"

namespace quorva::segment {

using TokenConsumer = std::function<void(std::string)>;

void tokenize_doc(std::string_view text, const TextIndexParams& params,
                  const TokenConsumer& consumer);
// As documents, except that a prefix-kind word gives one token: its first `max_token_len`
// characters.
void tokenize_query(std::string_view text, const TextIndexParams& params,
                    const TokenConsumer& consumer);

}  // namespace quorva::segment
