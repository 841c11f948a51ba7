// The text corpus of scripts/fetch-corpus cut into benchmark documents.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorva::bench {

// The corpus's words in order, cut into `n` documents of equal shares; fails when the file cannot
// be read or holds fewer words than documents.
inline std::vector<std::string> cut_corpus(const std::string& path, size_t n) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(std::move(w));
  if (words.size() < n) throw std::runtime_error("the corpus has fewer words than documents");
  std::vector<std::string> docs(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i * words.size() / n, to = (i + 1) * words.size() / n;
    for (size_t k = from; k < to; ++k) {
      if (k > from) docs[i] += ' ';
      docs[i] += words[k];
    }
  }
  return docs;
}

}  // namespace quorva::bench
