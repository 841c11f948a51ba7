#include "search/query/compile.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/text/utf8.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"
#include "search/metrics.h"

namespace quorva::search {

namespace {

using common::query::InternalSearchFilterExpression;

[[noreturn]] void reject(errors::ErrorText tag, std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(std::move(tag), std::move(message)));
}

bool is_valid_utf8(std::span<const uint8_t> b) {
  const unsigned char* p = b.data();
  const unsigned char* end = p + b.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = text::utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace

TextQueryTerm text_query_term(const QueryTerm& term) {
  const auto bytes = term.term.value_bytes();
  if (term.term.typ() != lumivar::Type::kStr || !is_valid_utf8(bytes)) {
    throw errors::Error("Term was not a string");
  }
  return TextQueryTerm{term.prefix, std::string(bytes.begin(), bytes.end())};
}

CompiledQuery compile(const LumivarSearchIndexSchema& schema,
                      const common::query::InternalSearch& search, bool prefix_last_term) {
  metrics::StatusTimer timer(*SEARCH_SCHEMA_COMPILE_SECONDS);
  // Printed only for a rejection.
  const auto index_name = [&search] { return search.printable_index_name().display(); };

  CompiledQuery out;
  value::WithHeapSize<std::vector<FilterConditionRead>> filter_reads;
  std::optional<std::string_view> text;
  for (const InternalSearchFilterExpression& e : search.filters) {
    if (const auto* eq = std::get_if<InternalSearchFilterExpression::Eq>(&e.v)) {
      auto it = schema.filter_fields().find(eq->path);
      if (it == schema.filter_fields().end()) {
        reject("IncorrectFilterFieldError",
               fmt::format("Search query against {} contains an equality filter on {} but that "
                           "field isn't indexed for filtering in `filterFields`.",
                           index_name(), eq->path.to_string()));
      }
      out.filter_conditions.push_back(
          lumivar::Term::from_field_bytes(it->second, eq->value.bytes()));
      filter_reads.push(FilterConditionRead{eq->path, eq->value});
    } else {
      const auto& s = std::get<InternalSearchFilterExpression::Search>(e.v);
      if (s.path != schema.search_field_path()) {
        reject(
            "IncorrectSearchField",
            fmt::format("Search query against {} contains a search filter against {}, which "
                        "doesn't match the indexed `searchField` {}.",
                        index_name(), s.path.to_string(), schema.search_field_path().to_string()));
      }
      if (text.has_value()) {
        reject("DuplicateSearchFiltersError",
               fmt::format("Search query against {} contains multiple search filters against {}. "
                           "Only one is allowed.",
                           index_name(), s.path.to_string()));
      }
      text = s.text;
    }
  }
  if (!text.has_value()) {
    reject("MissingSearchFilterError",
           fmt::format("Search query against {} does not contain any search filters. You must "
                       "include a search filter like `q.search(\"{}\", searchText)`.",
                       index_name(), schema.search_field_path().to_string()));
  }

  std::vector<std::string> tokens;
  auto stream = schema.analyzer().token_stream(*text);
  while (const lumivar::Token* t = stream->next()) {
    if (tokens.size() == kMaxQueryTokens) {
      metrics::log_counter(*SEARCH_EXCEEDED_TOKEN_LIMIT_TOTAL, 1);
      break;
    }
    tokens.push_back(t->text);
  }
  value::WithHeapSize<std::vector<TextQueryTermRead>> text_reads;
  for (size_t i = 0; i < tokens.size(); ++i) {
    QueryTerm term{lumivar::Term::from_field_text(schema.search_field(), tokens[i]),
                   prefix_last_term && i + 1 == tokens.size()};
    TextQueryTerm read;
    try {
      read = text_query_term(term);
    } catch (const errors::Error&) {
      throw errors::Error("Term was not valid UTF8");
    }
    text_reads.push(TextQueryTermRead{schema.search_field_path(), std::move(read)});
    out.text_query.push_back(std::move(term));
  }

  if (out.filter_conditions.size() > kMaxFilterConditions) {
    reject("TooManyFilterConditionsInSearchQueryError",
           fmt::format("Search query against {} has too many filter conditions. Max: {} Actual: {}",
                       index_name(), kMaxFilterConditions, out.filter_conditions.size()));
  }
  out.reads = QueryReads(std::move(text_reads), std::move(filter_reads));
  metrics::log_counter(*SEARCH_SCHEMA_COMPILE_TEXT_TERMS_TOTAL, out.text_query.size());
  metrics::log_counter(*SEARCH_SCHEMA_COMPILE_FILTER_TERMS_TOTAL, out.filter_conditions.size());
  timer.finish();
  return out;
}

}  // namespace quorva::search
