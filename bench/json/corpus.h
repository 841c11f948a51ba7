#pragma once
// A deterministic corpus of JSON documents for the JSON benchmarks: nested objects and arrays,
// strings with and without escapes (and raw UTF-8), integers and floats of every length.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace quorva::bench {

class JsonCorpusGenerator {
 public:
  explicit JsonCorpusGenerator(uint64_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0, true);
    return out;
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }

  void string(std::string& out) {
    static const char* kPlain[] = {"alpha", "beta", "gamma", "delta", "user_id", "created_at",
                                   "description", "Lorem ipsum dolor sit amet", "value", "x"};
    static const char* kEscaped[] = {"line\\nbreak", "quote \\\"inside\\\"", "tab\\tand\\\\slash",
                                     "caf\\u00e9", "\\ud83d\\ude00 emoji", "path\\/to\\/file"};
    static const char* kUtf8[] = {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                  "na\xc3\xafve \xf0\x9f\x98\x80"};
    out.push_back('"');
    uint64_t parts = 1 + pick(4);
    for (uint64_t i = 0; i < parts; ++i) {
      if (i) out.push_back(' ');
      uint64_t k = pick(10);
      if (k < 7) {
        out += kPlain[pick(10)];
      } else if (k < 9) {
        out += kEscaped[pick(6)];
      } else {
        out += kUtf8[pick(3)];
      }
    }
    out.push_back('"');
  }

  void number(std::string& out) {
    char buf[40];
    switch (pick(4)) {
      case 0:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(pick(2000000)) - 1000000);
        break;
      case 1:
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(rng_() >> pick(64)));
        break;
      case 2:
        std::snprintf(buf, sizeof buf, "%.17g", std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
        break;
      default:
        std::snprintf(buf, sizeof buf, "%.6g", std::uniform_real_distribution<double>(-1000, 1000)(rng_));
        break;
    }
    out += buf;
  }

  void value(std::string& out, int depth, bool container) {
    uint64_t k = container ? 7 + pick(2) : pick(depth >= 5 ? 7 : 9);
    switch (k) {
      case 0:
        out += "null";
        return;
      case 1:
        out += pick(2) ? "true" : "false";
        return;
      case 2:
      case 3:
        string(out);
        return;
      case 4:
      case 5:
      case 6:
        number(out);
        return;
      case 7: {
        out.push_back('[');
        uint64_t n = pick(depth == 0 ? 40 : 10);
        for (uint64_t i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          value(out, depth + 1, false);
        }
        out.push_back(']');
        return;
      }
      default: {
        out.push_back('{');
        uint64_t n = 1 + pick(depth == 0 ? 30 : 8);
        for (uint64_t i = 0; i < n; ++i) {
          if (i) out.push_back(',');
          out += "\"key";
          out += std::to_string(i);
          out += "\":";
          value(out, depth + 1, false);
        }
        out.push_back('}');
        return;
      }
    }
  }

  std::mt19937_64 rng_;
};

// Documents adding up to at least `total_bytes`.
inline std::vector<std::string> make_json_corpus(size_t total_bytes, uint64_t seed = 42) {
  JsonCorpusGenerator gen(seed);
  std::vector<std::string> docs;
  size_t size = 0;
  while (size < total_bytes) {
    docs.push_back(gen.document());
    size += docs.back().size();
  }
  return docs;
}

}  // namespace quorva::bench
