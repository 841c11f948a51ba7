#include "base/slug/slug.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <memory>
#include <mutex>

namespace quorva::base::slug {

namespace {

// Romanise other scripts, then fold Latin letters and punctuation to ASCII.
constexpr const char* kTransform = "Any-Latin; Latin-ASCII";

// Transliterator instances are not safe to share between threads: one clone per thread from a
// prototype built once.
const icu::Transliterator* prototype() {
  static const icu::Transliterator* proto = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::Transliterator* t = icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8(kTransform), UTRANS_FORWARD, status);
    return U_SUCCESS(status) ? t : nullptr;
  }();
  return proto;
}

icu::Transliterator* thread_transliterator() {
  thread_local std::unique_ptr<icu::Transliterator> t = [] {
    const icu::Transliterator* proto = prototype();
    return std::unique_ptr<icu::Transliterator>(proto ? proto->clone() : nullptr);
  }();
  return t.get();
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string to_ascii(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (icu::Transliterator* t = thread_transliterator()) t->transliterate(s);
  // What has no ASCII form (symbols, ill-formed bytes) becomes a space, so that it still
  // separates the words around it.
  std::string out;
  out.reserve(static_cast<size_t>(s.length()));
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    const UChar32 c = s.char32At(i);
    out.push_back(c < 0x80 ? static_cast<char>(c) : ' ');
  }
  return out;
}

std::string slugify(std::string_view text, char separator) {
  std::string ascii = to_ascii(text);
  size_t begin = 0, end = ascii.size();
  while (begin < end && is_space(ascii[begin])) ++begin;
  while (end > begin && is_space(ascii[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  bool previous_kept = false;
  for (size_t i = begin; i < end; ++i) {
    char c = ascii[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      previous_kept = true;
    } else if (previous_kept) {
      out.push_back(separator);
      previous_kept = false;
    }
  }
  if (!out.empty() && out.back() == separator) out.pop_back();
  return out;
}

}  // namespace quorva::base::slug
