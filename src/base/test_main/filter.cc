#include "base/test_main/filter.h"

namespace quorva::base::test_main {
namespace {

// One pattern against the whole name; '*' any run, '?' any one character.
bool matches_pattern(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matches_any(std::string_view name, std::string_view patterns) {
  while (true) {
    size_t colon = patterns.find(':');
    std::string_view pattern = patterns.substr(0, colon);
    if (!pattern.empty() && matches_pattern(name, pattern)) return true;
    if (colon == std::string_view::npos) return false;
    patterns.remove_prefix(colon + 1);
  }
}

}  // namespace

bool matches_filter(std::string_view name, std::string_view filter) {
  size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  std::string_view negative =
      dash == std::string_view::npos ? std::string_view() : filter.substr(dash + 1);
  bool selected = positive.empty() || matches_any(name, positive);
  return selected && !matches_any(name, negative);
}

bool defined_in(std::string_view file, std::string_view source) {
  if (file.size() < source.size() || file.substr(file.size() - source.size()) != source) {
    return false;
  }
  // The whole of src/<source>: "../../src/a/b_test.cc" and "/x/src/a/b_test.cc", not
  // "/x/src/a/bb_test.cc" nor a file of the same name in another folder.
  std::string_view before = file.substr(0, file.size() - source.size());
  return before.size() >= 4 && before.substr(before.size() - 4) == "src/";
}

std::string filter_for_source(const std::vector<TestName>& tests, std::string_view source,
                              std::string_view filter) {
  bool any = false;
  std::string out;
  for (const auto& t : tests) {
    if (!defined_in(t.file, source)) continue;
    any = true;
    if (!matches_filter(t.full_name, filter)) continue;
    if (!out.empty()) out += ':';
    out += t.full_name;
  }
  if (!any) return {};
  return out.empty() ? "-*" : out;
}

}  // namespace quorva::base::test_main
