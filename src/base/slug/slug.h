#pragma once
// Slugs for names that must become identifiers: the text transliterated to ASCII (each non-ASCII
// character replaced by its closest ASCII form, scripts other than Latin romanised first),
// lower-cased and trimmed; then letters a-z and digits are kept and every run of other characters
// becomes a single separator, never at the start, and one trailing separator is dropped.
//
//   slugify("Émile—2024!", '_') == "emile_2024"     slugify("!!!", '_') == ""
//
// No stop words, no length limit. Thread-safe.
#include <string>
#include <string_view>

namespace quorva::base::slug {

// The closest ASCII form of UTF-8 text; a character without one (a symbol, an ill-formed byte)
// becomes a space.
std::string to_ascii(std::string_view text);

std::string slugify(std::string_view text, char separator);

}  // namespace quorva::base::slug
