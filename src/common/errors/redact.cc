#include "common/errors/redact.h"

#include <re2/re2.h>

#include <utility>
#include <vector>

#include "common/knobs/knobs.h"

namespace quorva::errors {
namespace {

struct Rule {
  std::unique_ptr<RE2> pattern;
  std::string replacement;
};

// Addresses are matched without regard to case: "John@Example.COM" is as personal as its lower
// case form.
constexpr std::string_view kEmailPattern =
    R"((?i)([a-z0-9_'+\-\.]*)[a-z0-9_+-]@([a-z0-9][a-z0-9\-]*\.)+[a-z]{2,})";

const std::vector<Rule>& pii_replacements() {
  static const std::vector<Rule>* rules = [] {
    auto* r = new std::vector<Rule>();
    r->push_back({std::make_unique<RE2>(R"((?s)Object:.*Validator)"), "Validator"});
    r->push_back({std::make_unique<RE2>(kEmailPattern), std::string(kRedactedEmail)});
    for (const Rule& rule : *r) {
      if (!rule.pattern->ok()) std::abort();  // fixed patterns: a failure here is a build bug
    }
    return r;
  }();
  return *rules;
}

// Replaces every non-overlapping match, leftmost first, with `replacement` taken literally.
bool replace_all(const RE2& pattern, std::string_view replacement, std::string& text) {
  re2::StringPiece input(text);
  re2::StringPiece match;
  size_t pos = 0;
  std::string out;
  bool matched = false;
  while (pos <= text.size() && pattern.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text, pos, start - pos);
    out.append(replacement);
    matched = true;
    size_t end = start + match.size();
    if (match.empty()) {
      // An empty match cannot happen with these patterns; step over one byte all the same so the
      // loop always ends.
      if (end < text.size()) out.push_back(text[end]);
      end += 1;
    }
    pos = end;
  }
  if (!matched) return false;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

std::string redact_pii(std::string text) {
  if (*common::knobs::SHOW_PII_IN_ERRORS) return text;
  for (const Rule& rule : pii_replacements()) replace_all(*rule.pattern, rule.replacement, text);
  return text;
}

}  // namespace quorva::errors
