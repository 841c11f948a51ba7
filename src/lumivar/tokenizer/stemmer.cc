#include "lumivar/tokenizer/stemmer.h"

#include <libstemmer.h>

#include <cstdint>
#include <string>

#include "base/error/panic.h"

namespace quorva::lumivar {

std::string_view snowball_algorithm(Language language) {
  static constexpr std::string_view names[] = {
      "arabic",   "danish",  "dutch",     "english", "finnish",   "french",
      "german",   "greek",   "hungarian", "italian", "norwegian", "portuguese",
      "romanian", "russian", "spanish",   "swedish", "tamil",     "turkish",
  };
  return names[static_cast<size_t>(language)];
}

BoxTokenStream Stemmer::transform(BoxTokenStream tail) const {
  return std::make_unique<StemmerTokenStream>(language_, std::move(tail));
}

StemmerTokenStream::StemmerTokenStream(Language language, BoxTokenStream tail)
    : tail_(std::move(tail)) {
  const std::string name(snowball_algorithm(language));
  stemmer_ = sb_stemmer_new(name.c_str(), "UTF_8");
  // Every language of the list exists in libstemmer; null means it could not allocate.
  QUORVA_CHECK(stemmer_ != nullptr, "Failed to create the stemmer");
}

StemmerTokenStream::~StemmerTokenStream() { sb_stemmer_delete(stemmer_); }

bool StemmerTokenStream::advance() {
  if (!tail_->advance()) return false;
  std::string& text = tail_->token_mut().text;
  if (text.size() > static_cast<size_t>(INT32_MAX)) return true;  // beyond what libstemmer takes
  const sb_symbol* stem = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(text.data()),
                                          static_cast<int>(text.size()));
  // Null only when the stemmer could not grow its buffer: the token keeps its text.
  if (stem != nullptr)
    text.assign(reinterpret_cast<const char*>(stem),
                static_cast<size_t>(sb_stemmer_length(stemmer_)));
  return true;
}

}  // namespace quorva::lumivar
