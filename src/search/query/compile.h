#pragma once
// A query's text search checked against its index's schema and turned into the engine terms to
// look up and the read set the transaction records.
#include <string>
#include <vector>

#include "common/document_index_keys/document_index_keys.h"
#include "common/query/search.h"
#include "lumivar/schema/term.h"
#include "search/query/query_reads.h"
#include "search/schema.h"

namespace quorva::search {

// Tokens taken from a search text; later ones are ignored.
inline constexpr size_t kMaxQueryTokens = 16;
// Equality expressions allowed in one search.
inline constexpr size_t kMaxFilterConditions = 8;

struct QueryTerm {
  lumivar::Term term;  // of the search field
  bool prefix = false;
  friend bool operator==(const QueryTerm&, const QueryTerm&) = default;
};

using CompiledFilterCondition = lumivar::Term;

struct CompiledQuery {
  std::vector<QueryTerm> text_query;  // token order, duplicates kept
  std::vector<CompiledFilterCondition> filter_conditions;
  QueryReads reads;
};

// With `prefix_last_term`, the last token matches indexed tokens that start with it. Rejections
// are BadRequest errors: "IncorrectFilterFieldError", "IncorrectSearchField",
// "DuplicateSearchFiltersError", "MissingSearchFilterError",
// "TooManyFilterConditionsInSearchQueryError".
CompiledQuery compile(const LumivarSearchIndexSchema& schema,
                      const common::query::InternalSearch& search, bool prefix_last_term);

// The text and prefix flag of a string term; "Term was not a string" otherwise.
TextQueryTerm text_query_term(const QueryTerm& term);

}  // namespace quorva::search
