#pragma once
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <span>
#include <vector>

#include "vector_engine/quantization/encoded_vectors.h"

namespace quorva::quantization::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorva-quantization-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A vector set held as rows, readable as a VectorSource.
struct Vectors {
  size_t dim;
  std::vector<std::vector<float>> rows;
  VectorSource source() const {
    return [this](uint64_t i) { return std::span<const float>(rows[i]); };
  }
};

// `count` vectors around `clusters` random centres, components in about [-1, 1].
inline Vectors clustered(size_t count, size_t dim, size_t clusters, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (auto& v : c) v = centre(rng);
  }
  Vectors out{dim, {}};
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> row(dim);
    for (size_t k = 0; k < dim; ++k) row[k] = centres[i % clusters][k] + noise(rng);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace quorva::quantization::testing
