// Fuzz target for the readers of uploaded import files. The first byte picks the format (CSV,
// JSON lines, a JSON array) and the size of the chunks the file arrives in; the rest is the file.
// Every file gives rows and then, perhaps, one failure that is an `ImportError` with a message
// (a user's file never fails as an internal error); after a failure the stream ends. A CSV row is
// an object whose keys are strictly increasing and as many as the header's distinct names; a
// JSON-lines row is the JSON of its line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "application/snapshot_import/import_error.h"
#include "application/snapshot_import/parse.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace asio = boost::asio;
namespace si = quorva::application::snapshot_import;
namespace json = quorva::json;
using quorva::errors::Error;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The file in chunks of at most `step` bytes.
class MemoryReader final : public si::ByteReader {
 public:
  MemoryReader(std::string_view bytes, size_t step) : bytes_(bytes), step_(step) {}
  quorva::runtime::Future<size_t> read(std::span<uint8_t> out) override {
    const size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string_view bytes_;
  size_t step_;
  size_t at_ = 0;
};

enum class Format { Csv, JsonLines, JsonArray };

struct Outcome {
  size_t rows = 0;
  bool failed = false;
};

void check_failure(const Error& e) {
  check(e.find<si::ImportError>() != nullptr);
  check(!e.display().empty());
}

void check_csv_row(const json::Value& row) {
  check(row.is_object());
  const auto& members = row.as_object().members();
  for (size_t i = 1; i < members.size(); ++i) check(members[i - 1].key < members[i].key);
}

quorva::runtime::Future<void> pull(si::RowStream& rows, Format format, Outcome& out) {
  try {
    while (auto row = co_await rows.next()) {
      ++out.rows;
      if (format == Format::Csv) check_csv_row(*row);
    }
  } catch (const Error& e) {
    check_failure(e);
    out.failed = true;
  }
  // Ended, after the last row or the failure.
  check(!(co_await rows.next()).has_value());
}

quorva::runtime::Future<void> run(Format format, std::string_view file, size_t step,
                                  Outcome& out) {
  auto reader = std::make_unique<MemoryReader>(file, step);
  si::RowStreamPtr rows;
  switch (format) {
    case Format::Csv:
      rows = si::parse_csv_import(std::move(reader));
      break;
    case Format::JsonLines:
      rows = si::parse_json_lines(std::move(reader));
      break;
    case Format::JsonArray:
      try {
        rows = co_await si::parse_json_array(std::move(reader));
      } catch (const Error& e) {
        check_failure(e);
        out.failed = true;
        co_return;
      }
      break;
  }
  co_await pull(*rows, format, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Format format = static_cast<Format>(data[0] % 3);
  const size_t step = 1 + (data[0] / 3) % 64 * 131;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome out;
  asio::io_context ctx;
  std::exception_ptr thrown;
  asio::co_spawn(ctx, run(format, file, step, out), [&](std::exception_ptr e) { thrown = e; });
  ctx.run();
  // Anything other than an import failure (a bug, an internal error) escapes as a crash.
  if (thrown) std::rethrow_exception(thrown);
  if (format == Format::JsonLines && !out.failed) {
    // Each line is one row; an empty last line is none.
    size_t lines = static_cast<size_t>(std::count(file.begin(), file.end(), '\n'));
    if (!file.empty() && file.back() != '\n') ++lines;
    check(out.rows == lines);
  }
  return 0;
}
