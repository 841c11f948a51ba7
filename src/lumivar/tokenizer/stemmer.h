#pragma once
// `Stemmer`: replaces each token's text by its stem under a Snowball algorithm (libstemmer).
// Offsets and positions are unchanged. A libstemmer stemmer is not thread-safe and owns its
// result buffer, so every stream gets its own.
#include <cstdint>
#include <memory>
#include <string_view>

#include "lumivar/tokenizer/tokenizer.h"

struct sb_stemmer;

namespace quorva::lumivar {

enum class Language : uint8_t {
  kArabic,
  kDanish,
  kDutch,
  kEnglish,  // Porter2
  kFinnish,
  kFrench,
  kGerman,
  kGreek,
  kHungarian,
  kItalian,
  kNorwegian,
  kPortuguese,
  kRomanian,
  kRussian,
  kSpanish,
  kSwedish,
  kTamil,
  kTurkish,
};

// The Snowball algorithm's name: "arabic", ..., "english", ..., "turkish".
std::string_view snowball_algorithm(Language language);

class Stemmer final : public TokenFilter {
 public:
  explicit Stemmer(Language language = Language::kEnglish) : language_(language) {}
  Language language() const { return language_; }

  std::unique_ptr<TokenFilter> box_clone() const override {
    return std::make_unique<Stemmer>(language_);
  }
  BoxTokenStream transform(BoxTokenStream tail) const override;

 private:
  Language language_;
};

class StemmerTokenStream final : public TokenStream {
 public:
  StemmerTokenStream(Language language, BoxTokenStream tail);
  ~StemmerTokenStream() override;
  StemmerTokenStream(const StemmerTokenStream&) = delete;
  StemmerTokenStream& operator=(const StemmerTokenStream&) = delete;

  bool advance() override;
  const Token& token() const override { return tail_->token(); }
  Token& token_mut() override { return tail_->token_mut(); }

 private:
  sb_stemmer* stemmer_;
  BoxTokenStream tail_;
};

}  // namespace quorva::lumivar
