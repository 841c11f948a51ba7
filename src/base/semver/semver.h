#pragma once
// Semantic Versioning 2.0.0 versions: parsing, precedence and display.
//
// A version is MAJOR.MINOR.PATCH, optionally followed by "-" and dot-separated pre-release
// identifiers and by "+" and dot-separated build identifiers. Equality compares all five parts,
// build metadata included; precedence (`cmp_precedence`) ignores build metadata as the standard
// requires. The total order (`operator<=>`) is precedence, then build metadata, so that it agrees
// with equality.
#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorva::semver {

// The text was not a version. `what()` says what was wrong and where.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One pre-release identifier: numeric (no leading zeros) or alphanumeric.
struct Identifier {
  std::string text;
  bool numeric() const;
  friend bool operator==(const Identifier&, const Identifier&) = default;
};

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<Identifier> pre;
  // Build identifiers are alphanumerics and hyphens; leading zeros are allowed.
  std::vector<std::string> build;

  // Throws ParseError. No blanks are accepted anywhere.
  static Version parse(std::string_view text);

  // "1.2.3-rc.1+build.5"
  std::string to_string() const;
  // Version { major: 1, minor: 2, patch: 3, pre: "rc.1", build: "build.5" }
  std::string debug() const;
  std::string pre_string() const;
  std::string build_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Precedence as defined by the standard: -1, 0 or 1. Build metadata is ignored.
int cmp_precedence(const Version& a, const Version& b);

}  // namespace quorva::semver
