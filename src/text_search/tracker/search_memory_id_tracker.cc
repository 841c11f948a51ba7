#include "text_search/tracker/search_memory_id_tracker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/id_tracker/segment_file_io.h"

namespace quorva::text_search::tracker {

void SearchMemoryIdTracker::set_link(const value::InternalId& id, uint32_t offset) {
  if (std::optional<uint32_t> existing = id_tracker_.index_id(id.bytes())) {
    throw errors::Error(fmt::format(
        "Id {} already exists in SearchIdTracker with lumivar id: Some({}), was going to be set "
        "to {}",
        id.to_string(), *existing, offset));
  }
  id_tracker_.insert(offset, id.bytes());
}

void SearchMemoryIdTracker::write(const std::filesystem::path& path) && {
  auto span = log::make_span("text_search::tracker::SearchMemoryIdTracker::write");
  log::SpanGuard guard(span);
  // Checked first, so that a refused tracker writes no byte.
  id_tracker_.check_invariants();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw common::id_tracker::io_error(errno);
  try {
    common::id_tracker::BufferedFileWriter writer(fd);
    id_tracker_.write_id_tracker(writer);
    writer.flush();
    if (::fdatasync(fd) != 0) throw common::id_tracker::io_error(errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw common::id_tracker::io_error(errno);
}

}  // namespace quorva::text_search::tracker
