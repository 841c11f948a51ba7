#include "search/disk_index/index_reader.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/runtime/propagate_tracing_blocking.h"
#include "search/metrics.h"
#include "text_search/text_index.h"

namespace quorva::search::disk_index {

runtime::Future<lumivar::IndexReader> index_reader_for_directory(std::filesystem::path dir) {
  metrics::StatusTimer timer = index_reader_for_directory_timer();
  const std::string path = dir.string();
  auto opening = runtime::propagate_tracing_blocking(
      [path] { return text_search::open_text_index_in_dir(path); });
  lumivar::Index index = co_await std::move(opening);
  text_search::register_quorva_en(index);
  lumivar::IndexReader reader = index.reader();
  timer.finish();
  co_return reader;
}

lumivar::IndexReader index_reader_for_directory_blocking(const std::filesystem::path& dir) {
  metrics::StatusTimer timer = index_reader_for_directory_timer();
  lumivar::Index index = text_search::open_text_index_in_dir(dir.string());
  lumivar::IndexReader reader = index.reader();
  timer.finish();
  return reader;
}

}  // namespace quorva::search::disk_index
