// Fuzz target for reading queries and filter expressions from the JSON that function code sends.
// Besides "no crash, no sanitizer report" it checks:
// - every refusal is an errors::Error (never another exception) with a non-empty message;
// - an accepted query or expression, written back and read again, gives the same JSON and (for a
//   query) the same fingerprint: the written form is what binds cursors, so it must be stable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/query_json/expression_json.h"
#include "common/query_json/query_json.h"

namespace {

using quorva::errors::Error;
namespace json = quorva::json;
namespace qj = quorva::common::query_json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename F>
void refused_cleanly(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    check(!std::string(e.what()).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value tree;
  try {
    tree = json::parse(text);
  } catch (const Error&) {
    return 0;
  }
  refused_cleanly([&] {
    auto query = qj::query_from_json(tree);
    std::string written = json::to_string(qj::query_to_json(query));
    auto again = qj::query_from_json(json::parse(written));
    check(json::to_string(qj::query_to_json(again)) == written);
    check(qj::fingerprint(query, {}) == qj::fingerprint(again, {}));
  });
  refused_cleanly([&] {
    auto e = qj::expression_from_json(tree);
    std::string written = json::to_string(qj::expression_to_json(e));
    auto again = qj::expression_from_json(json::parse(written));
    check(json::to_string(qj::expression_to_json(again)) == written);
  });
  return 0;
}
