// Fuzz target for the JSON reader and writer. Besides "no crash, no sanitizer report" it checks:
// - a text that reads writes back to a text that reads to the same tree, and writing is stable;
// - the skipping reader and the tree reader agree on what is JSON (the tree reader may refuse
//   only for depth, duplicate keys, or a number beyond the double range, which skipping does not
//   convert);
// - every refusal is a JsonError with a position;
// - a number literal (the whole text, or each element of an array of numbers) reads to the value
//   std::from_chars gives it: the exact integer when it fits 64 bits, else the correctly rounded
//   double.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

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

std::string_view trim(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  return t;
}

void check_number(std::string_view literal, const json::Number& n) {
  literal = trim(literal);
  const char* first = literal.data();
  const char* last = first + literal.size();
  if (n.kind() == json::NumberKind::kUnsigned) {
    uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(first, last, u);
    check(ec == std::errc() && ptr == last && n.as_u64() == u);
  } else if (n.kind() == json::NumberKind::kSigned) {
    int64_t i = 0;
    auto [ptr, ec] = std::from_chars(first, last, i);
    check(ec == std::errc() && ptr == last && i < 0 && n.as_i64() == i);
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  check(ptr == last);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double: the reader gives zero of the literal's sign (too large it refuses).
    check(n.as_double() == 0.0 && std::signbit(n.as_double()) == (literal.front() == '-'));
    return;
  }
  check(ec == std::errc());
  check(std::bit_cast<uint64_t>(n.as_double()) == std::bit_cast<uint64_t>(d));
}

void check_numbers(std::string_view text, const json::Value& v) {
  if (v.is_number()) {
    check_number(text, v.as_number());
    return;
  }
  if (!v.is_array() || v.as_array().empty()) return;
  for (const json::Value& e : v.as_array()) {
    if (!e.is_number()) return;
  }
  // Numbers hold no commas or brackets, so the literals are what lies between them.
  text = trim(text);
  text.remove_prefix(1);
  text.remove_suffix(1);
  for (const json::Value& e : v.as_array()) {
    size_t comma = text.find(',');
    check_number(text.substr(0, comma), e.as_number());
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  bool tree_ok = false;
  std::string tree_refusal;
  try {
    json::Value v = json::parse(text);
    tree_ok = true;
    check_numbers(text, v);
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
