#pragma once
// ASCII case-insensitive comparison, for the words that protocols spell in either case (header
// names, schemes, media types and their parameters, encoding names, switches): only A-Z and a-z
// are folded onto one another, every other byte must match exactly.
#include <cstddef>
#include <string_view>

namespace quorva::text {

// `c` with A-Z mapped to a-z.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quorva::text
