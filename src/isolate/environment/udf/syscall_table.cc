#include "isolate/environment/udf/syscall_table.h"

#include <fmt/format.h>

#include "errors/error_metadata.h"

namespace quorva::isolate {

// The document, paging, write, scheduling, storage and identity handlers join this table as they
// are written; until then their names are unknown operations.
AsyncSyscallFn find_async_syscall(std::string_view) { return nullptr; }

json::Value syscall_impl(DatabaseUdfSyscallProvider&, std::string_view name, const json::Value&) {
  throw errors::Error(errors::ErrorMetadata::bad_request(
      "UnknownOperation", fmt::format("Unknown operation {}", name)));
}

}  // namespace quorva::isolate
