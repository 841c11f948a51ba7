#include "vector_engine/quantization/encoded_vectors_pq.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "base/thread_pool/thread_pool.h"
#include "base/thread_rng/thread_rng.h"
#include "vector_engine/quantization/kmeans.h"

namespace quorva::quantization {

using brenix_common::IoError;
using brenix_common::IoErrorKind;

std::vector<ChunkRange> vector_division(uint64_t dim, uint64_t chunk_size) {
  std::vector<ChunkRange> division;
  for (uint64_t start = 0; start < dim; start += chunk_size) {
    division.push_back({start, std::min(start + chunk_size, dim)});
  }
  return division;
}

// ---------------------------------------------------------------------------------------------
// Metadata

std::string to_json(const PQMetadata& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("centroids").begin_array();
  for (const auto& centroid : m.centroids) {
    w.begin_array();
    for (const float v : centroid) write_f32(w, v);
    w.end_array();
  }
  w.end_array();
  w.key("vector_division").begin_array();
  for (const auto& range : m.vector_division) {
    w.begin_object();
    w.key("start").uint64(range.start);
    w.key("end").uint64(range.end);
    w.end_object();
  }
  w.end_array();
  w.key("vector_parameters");
  write_json(w, m.vector_parameters);
  w.end_object();
  return out;
}

namespace {

ChunkRange read_range(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"start", "end"};
  ChunkRange range;
  read_record(r, kFields, "struct Range", [&](size_t f) {
    (f == 0 ? range.start : range.end) = json::read_int<uint64_t>(r, "u64");
  });
  return range;
}

template <typename T>
std::vector<T> read_list(json::Reader& r, const std::function<T()>& read_one) {
  json::expect_array(r, "a sequence");
  std::vector<T> out;
  while (r.next_element()) out.push_back(read_one());
  return out;
}

}  // namespace

PQMetadata read_pq_metadata(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"centroids", "vector_division",
                                                 "vector_parameters"};
  PQMetadata m;
  read_record(r, kFields, "struct Metadata", [&](size_t f) {
    switch (f) {
      case 0:
        m.centroids = read_list<std::vector<float>>(
            r, [&] { return read_list<float>(r, [&] { return read_f32(r); }); });
        break;
      case 1:
        m.vector_division = read_list<ChunkRange>(r, [&] { return read_range(r); });
        break;
      default:
        m.vector_parameters = read_vector_parameters(r);
        break;
    }
  });
  return m;
}

// ---------------------------------------------------------------------------------------------
// Hand-shake

ConditionalVariable::ConditionalVariable() : state_(std::make_shared<State>()) {
  state_->holders = 1;
}

ConditionalVariable::ConditionalVariable(const ConditionalVariable& other) : state_(other.state_) {
  std::lock_guard lock(state_->mutex);
  ++state_->holders;
}

ConditionalVariable::~ConditionalVariable() {
  {
    std::lock_guard lock(state_->mutex);
    --state_->holders;
  }
  state_->cv.notify_all();
}

void ConditionalVariable::notify() {
  {
    std::lock_guard lock(state_->mutex);
    state_->flag = true;
  }
  state_->cv.notify_all();
}

bool ConditionalVariable::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->flag || state_->holders < 2; });
  state_->flag = false;
  return state_->holders < 2;
}

// ---------------------------------------------------------------------------------------------
// Encoding

void encode_vector(std::span<const float> vector, std::span<const ChunkRange> division,
                   const std::vector<std::vector<float>>& centroids, std::vector<uint8_t>& out) {
  out.clear();
  for (const auto& range : division) {
    float best = 3.4028235e38f;
    uint8_t best_index = 0;
    for (size_t k = 0; k < centroids.size(); ++k) {
      const auto& centroid = centroids[k];
      float d = 0.0f;
      for (size_t i = range.start; i < range.end; ++i) {
        const float diff = (i < vector.size() ? vector[i] : 0.0f) - centroid[i];
        d += diff * diff;
      }
      if (d < best) {
        best = d;
        best_index = static_cast<uint8_t>(k);
      }
    }
    out.push_back(best_index);
  }
}

namespace pq_detail {

std::vector<std::vector<float>> train_centroids(const VectorSource& vectors,
                                                const VectorParameters& params,
                                                std::span<const ChunkRange> division,
                                                size_t threads, const StopFlag& stopped) {
  std::vector<std::vector<float>> centroids(kCentroidsCount);
  if (params.count <= kMaxCountWithoutTraining) {
    for (uint64_t i = 0; i < params.count; ++i) {
      const auto v = vectors(i);
      auto& c = centroids[i];
      c.assign(params.dim, 0.0f);
      std::copy_n(v.begin(), std::min<size_t>(v.size(), params.dim), c.begin());
    }
    for (uint64_t i = params.count; i < kCentroidsCount; ++i) centroids[i].assign(params.dim, 0.0f);
    return centroids;
  }
  const auto sample_size =
      static_cast<uint32_t>(std::min<uint64_t>(params.count, kMaxTrainingSample));
  auto sample =
      thread_rng::random_permutation_prefix(static_cast<uint32_t>(params.count), sample_size);
  std::sort(sample.begin(), sample.end());
  if (is_stopped(stopped)) throw EncodingError::stopped();
  for (auto& c : centroids) c.reserve(params.dim);
  for (const auto& range : division) {
    const size_t width = range.end - range.start;
    std::vector<float> training;
    training.reserve(sample.size() * width);
    for (const uint32_t i : sample) {
      const auto v = vectors(i);
      for (size_t k = range.start; k < range.end; ++k)
        training.push_back(k < v.size() ? v[k] : 0.0f);
    }
    const auto trained = kmeans(training, kCentroidsCount, width, kKmeansMaxIterations, threads,
                                stopped, kKmeansAccuracy);
    for (size_t k = 0; k < kCentroidsCount; ++k) {
      centroids[k].insert(centroids[k].end(),
                          trained.begin() + static_cast<std::ptrdiff_t>(k * width),
                          trained.begin() + static_cast<std::ptrdiff_t>((k + 1) * width));
    }
  }
  return centroids;
}

void encode_storage(const VectorSource& vectors, uint64_t count,
                    std::span<const ChunkRange> division,
                    const std::vector<std::vector<float>>& centroids, size_t threads,
                    const StopFlag& stopped, const AppendCode& append) {
  const size_t t_count = std::max<size_t>(1, threads);
  std::unique_ptr<thread_pool::ThreadPool> pool;
  try {
    pool = thread_pool::ThreadPool::build(t_count, "pq-encoding-{}");
  } catch (const thread_pool::ThreadPoolError& e) {
    throw EncodingError::failed(pool_init_failure(e));
  }
  std::vector<std::function<void()>> jobs;
  {
    // Job j waits for its turn on H_j and hands the turn on through H_(j+1): codes are appended
    // in vector order while the encoding itself runs in parallel.
    std::vector<ConditionalVariable> handles(t_count);
    handles[0].notify();
    for (size_t j = 0; j < t_count; ++j) {
      auto turn = std::make_shared<std::optional<ConditionalVariable>>(handles[j]);
      auto next = std::make_shared<std::optional<ConditionalVariable>>(handles[(j + 1) % t_count]);
      jobs.emplace_back([&, j, turn, next] {
        // The handles are released when the job ends, however it ends, so that its partners
        // never wait for it in vain.
        struct Release {
          std::shared_ptr<std::optional<ConditionalVariable>> a, b;
          ~Release() {
            a->reset();
            b->reset();
          }
        } release{turn, next};
        std::vector<uint8_t> code;
        code.reserve(division.size());
        for (uint64_t i = j; i < count; i += t_count) {
          if (is_stopped(stopped)) return;
          encode_vector(vectors(i), division, centroids, code);
          const bool predecessor_released = (*turn)->wait();
          append(code);
          (*next)->notify();
          if (predecessor_released) return;
        }
      });
    }
  }
  pool->scope(std::move(jobs));
}

void check_loaded(const PQMetadata& m) {
  const uint64_t dim = m.vector_parameters.dim;
  bool ok = m.centroids.size() == kCentroidsCount && !m.vector_division.empty();
  for (const auto& c : m.centroids) ok = ok && c.size() == dim;
  uint64_t expected_start = 0;
  for (const auto& range : m.vector_division) {
    ok = ok && range.start == expected_start && range.start < range.end && range.end <= dim;
    expected_start = range.end;
  }
  ok = ok && expected_start == dim;
  if (!ok) {
    throw IoError(
        IoErrorKind::kInvalidData,
        "Product quantization metadata does not fit its dimension " + std::to_string(dim));
  }
}

float sum_table(const EncodedQueryPQ& query, const uint8_t* code, size_t chunks) {
  // Four lanes, lane n taking chunks 4m + n, reduced as (lane 0 + lane 1) + (lane 2 + lane 3);
  // the last 0 to 3 chunks are added in order. Every scorer of product codes sums in this order.
  const float* table = query.table.data();
  float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  size_t c = 0;
  for (; c + 4 <= chunks; c += 4) {
    for (size_t n = 0; n < 4; ++n) lanes[n] += table[(c + n) * kCentroidsCount + code[c + n]];
  }
  float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; c < chunks; ++c) sum += table[c * kCentroidsCount + code[c]];
  return sum;
}

float centroid_distance(const PQMetadata& m, const uint8_t* a, const uint8_t* b) {
  float sum = 0.0f;
  for (size_t c = 0; c < m.vector_division.size(); ++c) {
    const auto& range = m.vector_division[c];
    const size_t width = range.end - range.start;
    sum += distance(m.vector_parameters.distance_type,
                    std::span<const float>(m.centroids[a[c]]).subspan(range.start, width),
                    std::span<const float>(m.centroids[b[c]]).subspan(range.start, width));
  }
  return m.vector_parameters.invert ? -sum : sum;
}

EncodedQueryPQ encode_query(const PQMetadata& m, std::span<const float> query) {
  EncodedQueryPQ q;
  q.table.resize(m.vector_division.size() * kCentroidsCount);
  for (size_t c = 0; c < m.vector_division.size(); ++c) {
    const auto& range = m.vector_division[c];
    const size_t width = range.end - range.start;
    // A query shorter than the vectors compares over the components it has.
    const std::span<const float> part =
        range.start < query.size()
            ? query.subspan(range.start, std::min<size_t>(width, query.size() - range.start))
            : std::span<const float>();
    for (size_t k = 0; k < kCentroidsCount; ++k) {
      const float d = distance(m.vector_parameters.distance_type, part,
                               std::span<const float>(m.centroids[k]).subspan(range.start, width));
      q.table[c * kCentroidsCount + k] = m.vector_parameters.invert ? -d : d;
    }
  }
  return q;
}

}  // namespace pq_detail

}  // namespace quorva::quantization
