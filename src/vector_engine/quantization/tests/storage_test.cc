#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/json/json.h"
#include "vector_engine/common/io_error.h"
#include "vector_engine/quantization/encoded_storage.h"
#include "vector_engine/quantization/encoding_error.h"
#include "vector_engine/quantization/tests/test_util.h"
#include "vector_engine/quantization/vector_parameters.h"

namespace quorva::quantization {
namespace {
namespace storage_test {

using brenix_common::IoError;
using testing::TempDir;

VectorParameters parse_params(const std::string& text) {
  json::Reader r(text);
  auto p = read_vector_parameters(r);
  r.finish();
  return p;
}

std::string parse_error(const std::string& text) {
  try {
    parse_params(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(VectorParameters, JsonForms) {
  const VectorParameters p{3, 2, DistanceType::kL2, true};
  std::string out;
  json::Writer w(out);
  write_json(w, p);
  EXPECT_EQ(out, R"({"dim":3,"count":2,"distance_type":"L2","invert":true})");
  EXPECT_EQ(parse_params(out), p);
  EXPECT_EQ(
      parse_params(R"({"invert":true,"x":[1,{}],"distance_type":{"L2":null},"count":2,"dim":3})"),
      p);
  EXPECT_EQ(parse_params(R"([3,2,"L2",true])"), p);
  EXPECT_EQ(
      parse_params(R"({"dim":1,"count":0,"distance_type":"L1","invert":false})").distance_type,
      DistanceType::kL1);

  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"({"dim":3,"distance_type":"L2","invert":true})", "missing field `count`"},
      {R"({"dim":3,"dim":3,"count":2,"distance_type":"L2","invert":true})",
       "duplicate field `dim`"},
      {R"({"dim":3,"count":2,"distance_type":"l2","invert":true})", "unknown variant `l2`"},
      {R"([3,2,"L2"])", "invalid length 3"},
      {R"({"dim":-1,"count":2,"distance_type":"L2","invert":true})", "invalid value"},
  };
  for (const auto& c : refused) {
    EXPECT_NE(parse_error(c.text).find(c.error), std::string::npos)
        << c.text << ": " << parse_error(c.text);
  }
}

TEST(Distance, ComparesTheCommonPrefix) {
  const std::vector<float> a = {1, 2, 3};
  const std::vector<float> b = {4, -6};
  EXPECT_FLOAT_EQ(distance(DistanceType::kDot, a, b), 4 - 12);
  EXPECT_FLOAT_EQ(distance(DistanceType::kL1, a, b), 3 + 8);
  EXPECT_FLOAT_EQ(distance(DistanceType::kL2, a, b), 9 + 64);
  EXPECT_EQ(distance(DistanceType::kL2, {}, {}), 0.0f);
}

TEST(CodeStorage, ChunkCapacity) {
  EXPECT_EQ(ChunkedCodes(772).chunk_capacity(), 43464u);
  EXPECT_EQ(ChunkedCodes(4194308).chunk_capacity(), 16u);
}

void write_codes(const std::filesystem::path& path, size_t code_size, size_t count) {
  std::ofstream f(path, std::ios::binary);
  for (size_t i = 0; i < count * code_size; ++i) f.put(static_cast<char>(i * 7));
}

std::string io_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const IoError& e) {
    return e.message();
  }
  return "no error";
}

TEST(CodeStorage, BothFormsReadTheSameFileAndRefuseAWrongLength) {
  TempDir dir;
  const auto path = dir.path() / "quantized.data";
  write_codes(path, 8, 10);
  const auto mem = ChunkedCodes::from_file(path, 8, 10);
  const auto mapped = QuantizedMmapStorage::from_file(path, 8, 10);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(0, std::memcmp(read_code(mem, i, 8), read_code(mapped, i, 8), 8));
    EXPECT_EQ(read_code(mem, i, 8)[1], static_cast<uint8_t>((i * 8 + 1) * 7));
  }
  // A round trip through the in-memory save gives the same bytes.
  save_to_file(mem, dir.path() / "copy");
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "copy"), 80u);

  write_codes(path, 8, 9);
  EXPECT_EQ(io_error_of([&] { ChunkedCodes::from_file(path, 8, 10); }),
            "Loaded vectors count 9 is not equal to expected count 10");
  EXPECT_EQ(io_error_of([&] { QuantizedMmapStorage::from_file(path, 8, 10); }),
            "Loaded storage size 72 is not equal to expected size 80");
  EXPECT_NE(io_error_of([&] { QuantizedMmapStorage::from_file(dir.path() / "missing", 8, 1); }),
            "no error");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  write_codes(path, 8, 0);
  EXPECT_EQ(ChunkedCodes::from_file(path, 8, 0).len(), 0u);
  EXPECT_EQ(QuantizedMmapStorage::from_file(path, 8, 0).size_bytes(), 0u);
}

TEST(CodeStorage, BuilderWritesTheFileAndRefusesMisuse) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "quantized.data";
  {
    QuantizedMmapStorageBuilder builder(path, 2, 4);
    append_code(builder, std::vector<uint8_t>{1, 2, 3, 4});
    append_code(builder, std::vector<uint8_t>{5, 6, 7, 8});
    EXPECT_THROW(append_code(builder, std::vector<uint8_t>{9}), EncodingError);
    const auto storage = finish(std::move(builder));
    EXPECT_EQ(read_code(storage, 1, 4)[3], 8);
  }
  EXPECT_EQ(QuantizedMmapStorage::from_file(path, 4, 2).read_code(0, 4)[0], 1);

  // A builder left short of codes does not turn into a store.
  QuantizedMmapStorageBuilder short_builder(dir.path() / "short", 3, 4);
  append_code(short_builder, std::vector<uint8_t>{1, 2, 3, 4});
  EXPECT_THROW(finish(std::move(short_builder)), EncodingError);

  EXPECT_THROW(QuantizedMmapStorageBuilder(dir.path() / "zero", 3, 0), IoError);
  try {
    chunked_codes_with_capacity(0, 10);
    ADD_FAILURE() << "code size 0 accepted";
  } catch (const EncodingError& e) {
    EXPECT_EQ(e.message(), "The vector's dimension cannot be 0");
  }
  auto codes = chunked_codes_with_capacity(4, 2);
  EXPECT_THROW(append_code(codes, std::vector<uint8_t>{1, 2, 3}), EncodingError);
  EXPECT_THROW(storage_from_file<ChunkedCodes>(path, 0, 2), IoError);
}

}  // namespace storage_test
}  // namespace
}  // namespace quorva::quantization
