// The same case files run under Node.js and in the server's script runtime on a real isolate;
// every reported line must agree, except the ones `narrowed.json` lists, where the runtime
// deliberately narrows the standard behaviour (those must still differ, so the list stays true).
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "isolate/tests/request_scope_util.h"

namespace quorva::isolate {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of case files, the Node.js program that runs them, and what our side defines first.
struct Suite {
  std::string dir;
  std::string runner;
  // The labels where ours differs on purpose, each with its reason.
  std::string narrowed;
  // Script run in our isolate before each case file (the Node.js runner defines the same).
  std::string prelude;
  // Names the other side in failures and in the list of known differences.
  std::string peer;
};

std::vector<fs::path> case_files(const Suite& suite) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(QUORVA_CONFORMANCE_DIR) / suite.dir)) {
    if (entry.path().extension() == ".js") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// File name -> reported lines, from Node.js.
json::Value run_under_node(const Suite& suite, const std::vector<fs::path>& files) {
  std::string command = std::string(QUORVA_NODE) + " '" + QUORVA_CONFORMANCE_DIR + "/" +
                        suite.runner + "' '" + QUORVA_REPO_DIR + "'";
  for (const fs::path& f : files) command += " '" + f.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << out;
  return json::parse(out);
}

std::vector<std::string> run_in_isolate(const Suite& suite, const fs::path& file) {
  testing::ScopeHarness h;
  h.eval(
      "globalThis.__lines = [];"
      "globalThis.emit = (label, value) => __lines.push(`${label}: ${String(value)}`);" +
      suite.prelude);
  testing::ScopeHarness::Result r = h.run(read_file(file), "quorva:/" + file.filename().string());
  std::vector<std::string> lines;
  const json::Value reported = json::parse(h.eval("JSON.stringify(__lines)"));
  for (const json::Value& line : reported.as_array()) {
    lines.push_back(line.as_string());
  }
  if (r.terminated || r.text.starts_with("threw: ")) lines.push_back("uncaught: " + r.text);
  return lines;
}

std::string label_of(const std::string& line) { return line.substr(0, line.find(": ")); }

// Every reported line of ours agrees with the peer's, except the ones the suite's `narrowed.json`
// lists, which must still differ (so that the list stays true).
void compare_suite(const Suite& suite) {
  const std::vector<fs::path> files = case_files(suite);
  ASSERT_FALSE(files.empty());
  const json::Value narrowed =
      json::parse(read_file(fs::path(QUORVA_CONFORMANCE_DIR) / suite.narrowed));
  const json::Value node = run_under_node(suite, files);
  size_t narrowings_seen = 0;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const json::Value* expected = node.as_object().find(name);
    ASSERT_NE(expected, nullptr) << name;
    const std::vector<std::string> ours = run_in_isolate(suite, file);
    if (ours.size() != expected->as_array().size()) {
      std::string both = "ours:\n";
      for (const std::string& line : ours) both += "  " + line + "\n";
      both += suite.peer + ":\n";
      for (const json::Value& line : expected->as_array()) both += "  " + line.as_string() + "\n";
      FAIL() << name << ": " << ours.size() << " lines, " << suite.peer << " "
             << expected->as_array().size() << "\n"
             << both;
    }
    for (size_t i = 0; i < ours.size(); ++i) {
      const std::string& theirs = expected->as_array()[i].as_string();
      const std::string label = label_of(ours[i]);
      ASSERT_EQ(label, label_of(theirs)) << name;
      if (const json::Value* reason = narrowed.as_object().find(label)) {
        ++narrowings_seen;
        EXPECT_NE(ours[i], theirs) << name << ": listed as narrowed, but agrees: " << label;
        std::printf("narrowed  %s  %s\n    ours:    %s\n    %s: %s\n", name.c_str(),
                    reason->as_string().c_str(), ours[i].c_str(), suite.peer.c_str(),
                    theirs.c_str());
      } else {
        EXPECT_EQ(ours[i], theirs) << name;
      }
    }
  }
  // Every listed narrowing is exercised by some case.
  EXPECT_EQ(narrowings_seen, narrowed.as_object().size());
}

TEST(RuntimeConformance, CaseFilesAgreeWithNodeOutsideTheNarrowings) {
  compare_suite(Suite{"cases", "run-node.mjs", "narrowed.json", "", "Node.js"});
}

// The URL classes against npm whatwg-url, the decoders against npm whatwg-encoding and media
// types against npm whatwg-mimetype, on the WPT URL inputs, generated URLs and every encoding
// label. The data files are given to both sides as globals.
TEST(RuntimeConformance, ReferenceImplementationsAgreeOutsideTheNarrowings) {
  const fs::path repo(QUORVA_REPO_DIR);
  const std::string prelude =
      "globalThis.urlTestData = " + read_file(repo / "tests/data/url/urltestdata.json") +
      ";globalThis.encodingLabels = " +
      read_file(repo / "js/node_modules/whatwg-encoding/lib/labels-to-names.json") +
      ";globalThis.mimeType = (text) => { const m = Quorva.op('headers/getMimeType', text);"
      " return m === null ? null : [m.essence, m.boundary] };";
  compare_suite(Suite{"reference", "reference/run-reference.mjs", "reference/narrowed.json",
                      prelude, "reference"});
}

}  // namespace
}  // namespace quorva::isolate
