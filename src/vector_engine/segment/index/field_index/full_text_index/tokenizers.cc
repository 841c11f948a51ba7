#include "vector_engine/segment/index/field_index/full_text_index/tokenizers.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace quorva::segment {

namespace {

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) pos += text::decode_utf8(s.substr(pos)).length;
  return n;
}

// Byte length of the first `n` characters.
size_t prefix_bytes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += text::decode_utf8(s.substr(pos)).length;
  return pos;
}

// Calls f for every maximal run of characters that `keep` accepts.
template <typename Keep, typename F>
void runs(std::string_view s, Keep keep, F f) {
  size_t start = 0;
  bool in_run = false;
  for (size_t pos = 0; pos < s.size();) {
    const auto c = text::decode_utf8(s.substr(pos));
    if (keep(c.code_point)) {
      if (!in_run) start = pos;
      in_run = true;
    } else if (in_run) {
      f(s.substr(start, pos - start));
      in_run = false;
    }
    pos += c.length;
  }
  if (in_run) f(s.substr(start));
}

template <typename F>
void words(std::string_view s, F f) {
  runs(
      s, [](char32_t c) { return text::is_alphanumeric(c); }, f);
}

void multilingual(std::string_view s, const std::function<void(std::string)>& f) {
  // Word boundaries in the root locale; one iterator per thread, its rules parsed once.
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(it) : nullptr;
  }();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (breaks == nullptr || U_FAILURE(status)) {
    words(s, [&](std::string_view w) { f(std::string(w)); });
    return;
  }
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  breaks->setText(u);
  for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    if (breaks->getRuleStatus() == UBRK_WORD_NONE) continue;  // spaces and punctuation
    UErrorCode st = U_ZERO_ERROR;
    const icu::UnicodeString folded = fold->normalize(u.tempSubStringBetween(start, end), st);
    std::string out;
    (U_SUCCESS(st) ? folded : u.tempSubStringBetween(start, end)).toUTF8String(out);
    if (!out.empty()) f(std::move(out));
  }
}

void emit(std::string token, const TextIndexParams& params, const TokenConsumer& consumer) {
  if (params.min_token_len || params.max_token_len) {
    const size_t chars = char_count(token);
    if (params.min_token_len && token.size() < *params.min_token_len &&
        chars < *params.min_token_len)
      return;
    if (params.max_token_len && token.size() > *params.max_token_len &&
        chars > *params.max_token_len)
      return;
  }
  if (params.lowercase.value_or(true)) token = text::to_lowercase(token);
  consumer(std::move(token));
}

void tokenize(std::string_view s, const TextIndexParams& params, const TokenConsumer& consumer,
              bool query) {
  auto out = [&](std::string_view t) { emit(std::string(t), params, consumer); };
  switch (params.tokenizer) {
    case TokenizerType::kWhitespace:
      runs(
          s, [](char32_t c) { return !text::is_whitespace(c); }, out);
      return;
    case TokenizerType::kWord:
      words(s, out);
      return;
    case TokenizerType::kMultilingual:
      multilingual(s, [&](std::string t) { emit(std::move(t), params, consumer); });
      return;
    case TokenizerType::kPrefix:
      break;
  }
  if (query) {
    words(s, [&](std::string_view w) {
      out(params.max_token_len ? w.substr(0, prefix_bytes(w, *params.max_token_len)) : w);
    });
    return;
  }
  const size_t min = std::max<uint64_t>(params.min_token_len.value_or(1), 1);
  words(s, [&](std::string_view w) {
    const size_t len = char_count(w);
    for (size_t n = min; !params.max_token_len || n <= *params.max_token_len; ++n) {
      if (len <= n) {
        out(w);
        return;
      }
      out(w.substr(0, prefix_bytes(w, n)));
    }
  });
}

}  // namespace

void tokenize_doc(std::string_view text, const TextIndexParams& params,
                  const TokenConsumer& consumer) {
  tokenize(text, params, consumer, false);
}

void tokenize_query(std::string_view text, const TextIndexParams& params,
                    const TokenConsumer& consumer) {
  tokenize(text, params, consumer, true);
}

}  // namespace quorva::segment
