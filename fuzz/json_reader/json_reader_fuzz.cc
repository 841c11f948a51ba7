// Fuzz target for the JSON reader and writer. Besides "no crash, no sanitizer report" it checks:
// - a text that reads writes back to a text that reads to the same tree, and writing is stable;
// - the skipping reader and the tree reader agree on what is JSON (the tree reader may refuse
//   only for depth, duplicate keys, or a number beyond the double range, which skipping does not
//   convert);
// - every refusal is a JsonError with a position.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record.h"

namespace {

using quorva::errors::Error;
namespace json = quorva::json;

void check(bool ok) {
  if (!ok) std::abort();
}

const json::JsonError& json_error(const Error& e) {
  const json::JsonError* je = json::find_json_error(e);
  check(je != nullptr);
  check(je->line() >= 1);
  return *je;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  bool tree_ok = false;
  std::string tree_refusal;
  try {
    json::Value v = json::parse(text);
    tree_ok = true;
    std::string out = json::to_string(v);
    json::Value back = json::parse(out);
    check(back == v);
    check(json::to_string(back) == out);
  } catch (const Error& e) {
    tree_refusal = json_error(e).message();
  }

  bool skip_ok = false;
  try {
    json::Reader r(text);
    std::string_view raw = r.skip_value();
    r.finish();
    skip_ok = true;
    check(raw.data() >= text.data() && raw.data() + raw.size() <= text.data() + text.size());
  } catch (const Error& e) {
    json_error(e);
  }
  if (tree_ok) check(skip_ok);
  if (skip_ok && !tree_ok) {
    check(tree_refusal == "recursion limit exceeded" || tree_refusal == "number out of range" ||
          tree_refusal.rfind("duplicate field `", 0) == 0);
  }

  // Duplicates kept (the later wins) must still round-trip, and the record helpers must cope
  // with whatever comes.
  json::ReadOptions lenient;
  lenient.refuse_duplicate_keys = false;
  try {
    json::Value v = json::parse(text, lenient);
    check(json::parse(json::to_string(v)) == v);
    (void)json::describe(v);
  } catch (const Error& e) {
    json_error(e);
  }
  try {
    static constexpr std::string_view kFields[] = {"a", "b", "type"};
    json::Reader r(text);
    json::expect_object(r, "struct Fuzz");
    json::StructReader s(r, kFields);
    while (auto f = s.next()) {
      if (*f == 0) {
        (void)json::describe_next(r);
        if (r.peek() == json::Kind::kArray || r.peek() == json::Kind::kObject) r.skip_value();
      } else {
        (void)r.read_value();
      }
    }
    s.require(0);
    r.finish();
  } catch (const Error& e) {
    json_error(e);
  }
  return 0;
}
