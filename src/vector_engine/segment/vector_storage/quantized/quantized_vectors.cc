#include "vector_engine/segment/vector_storage/quantized/quantized_vectors.h"

#include <new>
#include <string>
#include <system_error>

#include "vector_engine/common/file_operations.h"
#include "vector_engine/common/io_error.h"
#include "vector_engine/quantization/metadata_json.h"
#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

namespace fs = std::filesystem;
namespace q = quantization;

void write_json(json::Writer& w, const QuantizedVectorsConfig& c) {
  w.begin_object().key("quantization_config");
  write_json(w, c.quantization_config);
  w.key("vector_parameters");
  q::write_json(w, c.vector_parameters);
  w.end_object();
}

QuantizedVectorsConfig read_quantized_vectors_config(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"quantization_config", "vector_parameters"};
  QuantizedVectorsConfig c;
  q::read_record(r, kFields, "struct QuantizedVectorsConfig", [&](size_t f) {
    if (f == 0) {
      c.quantization_config = read_quantization_config(r.read_value());
    } else {
      c.vector_parameters = q::read_vector_parameters(r);
    }
  });
  return c;
}

namespace {

q::VectorParameters vector_parameters_of(const VectorStorageEnum& storage) {
  q::VectorParameters p;
  p.dim = storage.vector_dim();
  p.count = storage.total_vector_count();
  switch (storage.distance().value_or(Distance::kDot)) {
    case Distance::kCosine:
    case Distance::kDot:
      p.distance_type = q::DistanceType::kDot;
      p.invert = false;
      break;
    case Distance::kEuclid:
      p.distance_type = q::DistanceType::kL2;
      p.invert = true;
      break;
    case Distance::kManhattan:
      p.distance_type = q::DistanceType::kL1;
      p.invert = true;
      break;
  }
  return p;
}

// Dimensions per product-quantization chunk.
size_t bucket_size(CompressionRatio r) {
  switch (r) {
    case CompressionRatio::kX4:
      return 1;
    case CompressionRatio::kX8:
      return 2;
    case CompressionRatio::kX16:
      return 4;
    case CompressionRatio::kX32:
      return 8;
    case CompressionRatio::kX64:
      return 16;
  }
  return 1;
}

std::optional<bool> always_ram_of(const QuantizationConfig& c) {
  return std::visit([](const auto& v) { return v.always_ram; }, c);
}

// In-memory storages always get in-memory codes; mapped ones only when `always_ram` is true.
bool codes_in_ram(const VectorStorageEnum& storage, const QuantizationConfig& c) {
  if (storage.kind() == VectorStorageEnum::Kind::kSimpleDense) return true;
  return always_ram_of(c).value_or(false);
}

size_t code_size_of(const QuantizationConfig& c, uint64_t dim) {
  if (std::holds_alternative<ScalarQuantizationConfig>(c)) return q::u8_code_size(dim);
  if (const auto* p = std::get_if<ProductQuantizationConfig>(&c)) {
    const size_t b = bucket_size(p->compression);
    return static_cast<size_t>((dim + b - 1) / b);
  }
  return q::bin_code_size(dim);
}

q::ChunkedCodes reserve_codes(size_t code_size, size_t count) {
  if (code_size == 0) {
    throw OperationError::service_error(
        "Quantization encoding error: The vector's dimension cannot be 0");
  }
  try {
    q::ChunkedCodes codes(code_size);
    codes.try_set_capacity_exact(count);
    return codes;
  } catch (const std::bad_alloc& e) {
    throw OperationError::out_of_memory(std::string("Failed to reserve memory: ") + e.what(),
                                        available_memory_bytes());
  } catch (const std::length_error& e) {
    throw OperationError::out_of_memory(std::string("Failed to reserve memory: ") + e.what(),
                                        available_memory_bytes());
  }
}

// Runs the chosen encoder over `sink`; the variant index follows QuantizedEncoding's order.
template <typename Sink>
QuantizedEncoding encode(const q::VectorSource& source, Sink sink, const QuantizationConfig& c,
                         const q::VectorParameters& params, size_t threads,
                         const std::atomic<bool>& stop) {
  using Storage = q::storage_of_sink_t<Sink>;
  if (const auto* s = std::get_if<ScalarQuantizationConfig>(&c)) {
    return q::EncodedVectorsU8<Storage>::encode(source, std::move(sink), params, s->quantile, stop);
  }
  if (const auto* p = std::get_if<ProductQuantizationConfig>(&c)) {
    return q::EncodedVectorsPQ<Storage>::encode(source, std::move(sink), params,
                                                bucket_size(p->compression), threads, stop);
  }
  return q::EncodedVectorsBin<Storage>::encode(source, std::move(sink), params, stop);
}

template <typename Storage>
QuantizedEncoding load_encoding(const fs::path& dir, const QuantizedVectorsConfig& c) {
  const fs::path data = dir / QuantizedVectors::kDataFile;
  const fs::path meta = dir / QuantizedVectors::kMetaFile;
  const auto& params = c.vector_parameters;
  if (std::holds_alternative<ScalarQuantizationConfig>(c.quantization_config)) {
    return q::EncodedVectorsU8<Storage>::load(data, meta, params);
  }
  if (std::holds_alternative<ProductQuantizationConfig>(c.quantization_config)) {
    return q::EncodedVectorsPQ<Storage>::load(data, meta, params);
  }
  return q::EncodedVectorsBin<Storage>::load(data, meta, params);
}

// An earlier copy's config file goes first: from here on the directory holds no loadable copy
// until the new config file is written.
void remove_config_file(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / QuantizedVectors::kConfigFile, ec);
  if (ec) {
    throw brenix_common::IoError(
        brenix_common::IoErrorKind::kOther,
        "failed to remove " + (dir / QuantizedVectors::kConfigFile).string() + ": " + ec.message());
  }
}

}  // namespace

QuantizedVectors QuantizedVectors::create(const VectorStorageEnum& storage,
                                          const QuantizationConfig& config, const fs::path& dir,
                                          size_t threads, const std::atomic<bool>& stop) {
  if (!storage.is_dense()) throw OperationError::wrong_sparse();
  const q::VectorParameters params = vector_parameters_of(storage);
  const size_t code_size = code_size_of(config, params.dim);
  const bool in_ram = codes_in_ram(storage, config);
  const q::VectorSource source = [&storage](uint64_t i) {
    return storage.get_dense(static_cast<PointOffsetType>(i));
  };
  return convert_errors([&] {
    remove_config_file(dir);
    QuantizedEncoding encoding =
        in_ram
            ? encode(source, reserve_codes(code_size, params.count), config, params, threads, stop)
            : encode(source,
                     q::QuantizedMmapStorageBuilder(dir / kDataFile, params.count, code_size),
                     config, params, threads, stop);
    QuantizedVectors out(dir, std::move(encoding), QuantizedVectorsConfig{config, params},
                         storage.distance().value_or(Distance::kDot));
    out.save_to(dir);
    std::string text;
    json::Writer w(text);
    write_json(w, out.config_);
    brenix_common::atomic_save_json(dir / kConfigFile, text);
    return out;
  });
}

QuantizedVectors QuantizedVectors::load(const VectorStorageEnum& storage, const fs::path& dir) {
  const Distance distance = storage.distance().value_or(Distance::kDot);
  return convert_errors([&] {
    QuantizedVectorsConfig c = brenix_common::read_json<QuantizedVectorsConfig>(
        dir / kConfigFile, read_quantized_vectors_config);
    QuantizedEncoding encoding = codes_in_ram(storage, c.quantization_config)
                                     ? load_encoding<q::ChunkedCodes>(dir, c)
                                     : load_encoding<q::QuantizedMmapStorage>(dir, c);
    return QuantizedVectors(dir, std::move(encoding), std::move(c), distance);
  });
}

bool QuantizedVectors::config_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::status(dir / kConfigFile, ec));
}

void QuantizedVectors::save_to(const fs::path& dir) const {
  convert_errors([&] {
    std::visit([&](const auto& e) { e.save(dir / kDataFile, dir / kMetaFile); }, encoding_);
  });
}

std::array<fs::path, 3> QuantizedVectors::files() const {
  return {path_ / kConfigFile, path_ / kDataFile, path_ / kMetaFile};
}

}  // namespace quorva::segment
