#pragma once
// `Facet`: a hierarchical path value, held in its encoded form: the path's segments joined by
// single 0x00 bytes (the root facet is the empty string).
#include <string>
#include <string_view>

namespace quorva::lumivar {

struct Facet {
  std::string encoded;

  static Facet root() { return Facet{}; }
  static Facet from_encoded(std::string e) { return Facet{std::move(e)}; }
  // Segments joined by 0x00.
  static Facet from_segments(std::initializer_list<std::string_view> segments);

  // "/" then each segment with "\" and "/" written "\/"; the root displays as "/".
  std::string display() const;
  std::string debug_string() const { return "Facet(" + display() + ")"; }
  friend bool operator==(const Facet&, const Facet&) = default;
};

}  // namespace quorva::lumivar
