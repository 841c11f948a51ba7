#pragma once
// Web Crypto from script, end to end: each piece of test code (the body of an async function)
// becomes the module "crypto.js" of a real deployment, whose query `crypto.js:query` and action
// `crypto.js:action` run it and give back what it returned.
//
// Helpers seen by the code: `subtle` (crypto.subtle), `hex(buffer)`, `unhex(text)`,
// `text(string)` (UTF-8 bytes), `attempt(thunk)` (what a call gave: a description of its value,
// or "{class} {name}: {message}" of what it threw) and `cases(thunks)` (attempt over a list).
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "isolate/environment/action/tests/action_test_fixture.h"

namespace quorva::isolate::subtle_crypto::testing {

inline constexpr std::string_view kHelpers = R"JS(
const hex = (b) => Array.from(b instanceof ArrayBuffer ? new Uint8Array(b)
  : new Uint8Array(b.buffer, b.byteOffset, b.byteLength), (x) => x.toString(16).padStart(2, "0")).join("");
const unhex = (s) => new Uint8Array((s.match(/../g) ?? []).map((h) => parseInt(h, 16)));
const text = (s) => new TextEncoder().encode(s);
const describe = (v) => {
  if (v instanceof ArrayBuffer) return "bytes " + hex(v);
  if (v instanceof CryptoKey) {
    return `key ${v.type} ${v.extractable} ${JSON.stringify(v.algorithm)} ${v.usages.join(",")}`;
  }
  if (v !== null && typeof v === "object" && "privateKey" in v) {
    return `pair [${describe(v.privateKey)}] [${describe(v.publicKey)}]`;
  }
  if (typeof v === "string") return v;
  return JSON.stringify(v);
};
const failure = (e) => {
  const kind = typeof DOMException !== "undefined" && e instanceof DOMException
    ? "DOMException" : e?.constructor?.name ?? typeof e;
  return `${kind} ${e?.name}: ${e?.message}`;
};
async function attempt(thunk) {
  try {
    return describe(await thunk());
  } catch (e) {
    return failure(e);
  }
}
async function cases(thunks) {
  const out = [];
  for (const t of thunks) out.push(await attempt(t));
  return out;
}
// The test's code follows as `body`; the query and the action run it.
)JS";

// The module of one piece of test code (runs don't compile strings: each code is a module).
inline std::string code_module(std::string_view code) {
  return std::string(kHelpers) + "const subtle = crypto.subtle;\nasync function body() {\n" +
         std::string(code) +
         "\n}\nexport const query = { isQuery: true, invokeQuery: async () => "
         "JSON.stringify(await body() ?? null) };\nexport const action = { isAction: true, "
         "invokeAction: async () => JSON.stringify(await body() ?? null) };\n";
}


// Key = value records of a vector file, one per block; "[name = value]" headers apply to the
// records after them, and a "[text]" header is their "section".
using Record = std::map<std::string, std::string>;
// With `start`, a record runs from one line with that key to the next, blank lines included.
inline std::vector<Record> read_records(const std::string& path, const std::string& start = "") {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Record> out;
  Record header;
  Record current;
  auto flush = [&] {
    if (!current.empty()) {
      Record r = header;
      for (auto& [k, v] : current) r[k] = v;
      out.push_back(std::move(r));
      current.clear();
    }
  };
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
  };
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) {
      if (start.empty()) flush();
      continue;
    }
    if (line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      flush();
      const std::string inner = line.substr(1, line.size() - 2);
      const size_t eq = inner.find('=');
      if (eq != std::string::npos) {
        header[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
      } else {
        header["section"] = trim(inner);
      }
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      current[line] = "";
    } else {
      const std::string key = trim(line.substr(0, eq));
      if (!start.empty() && key == start) flush();
      current[key] = trim(line.substr(eq + 1));
    }
  }
  flush();
  return out;
}

inline std::string records_json(const std::vector<Record>& records) {
  json::Array list;
  for (const Record& r : records) {
    json::Object o;
    for (const auto& [k, v] : r) o.push_back(k, v);
    list.push_back(json::Value(std::move(o)));
  }
  return json::to_string(json::Value(std::move(list)));
}

// A file's bytes as lower-case hexadecimal.
inline std::string file_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  char c;
  while (in.get(c)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    out << kDigits[b >> 4] << kDigits[b & 15];
  }
  return out.str();
}

inline std::string vectors_dir() {
  return "/usr/lib/python3/dist-packages/cryptography_vectors";
}

class WebCryptoFixture : public action::testing::ActionFixture {
 protected:
  void load(std::string_view code) {
    push({isolate::testing::module("crypto.js", code_module(code))});
  }

 public:
  // What the query or the action returned, parsed.
  json::Value in_query(std::string_view code) {
    load(code);
    isolate::testing::Ran r = run_udf("crypto.js:query", common::functions::UdfType::Query);
    if (!r.value) return json::Value("error: " + r.error->message);
    return json::parse(json(r));
  }
  json::Value in_action(std::string_view code) {
    load(code);
    action::testing::ActionRan r = run_action("crypto.js:action");
    const std::string v = r.value();
    if (v.starts_with("error: ")) return json::Value(v);
    return json::parse(v);
  }
  // The outcome of a query whose run ends (a developer error): its message.
  std::string query_error(std::string_view code) {
    load(code);
    isolate::testing::Ran r = run_udf("crypto.js:query", common::functions::UdfType::Query);
    return r.error ? r.error->message : "no error: " + json(r);
  }
};

// `{expr}` of each case as a thunk; the code returns their outcomes.
struct Case {
  std::string expr;
  std::string expected;
};
inline std::string cases_code(std::string_view prelude, const std::vector<Case>& list) {
  std::string code(prelude);
  code += "\nreturn cases([\n";
  for (const Case& c : list) code += "  async () => (" + c.expr + "),\n";
  code += "]);";
  return code;
}

}  // namespace quorva::isolate::subtle_crypto::testing
