// Fuzz target for the argument records of system calls. Besides "no crash, no sanitizer report"
// it checks that every refusal is an errors::Error with a message (never another exception), and
// that a decoding refusal reaches the script as BadRequest "InvalidArgument".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "errors/error_metadata.h"
#include "isolate/environment/helpers/syscall_args.h"
#include "isolate/environment/helpers/syscall_decode.h"

namespace {

namespace json = quorva::json;
namespace args = quorva::isolate::syscall_args;
namespace iso = quorva::isolate;
using quorva::errors::Error;
using quorva::errors::ErrorMetadata;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename F>
void read_cleanly(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    check(!e.display().empty());
  }
}

template <typename F>
void decode_cleanly(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    const ErrorMetadata* md = e.find<ErrorMetadata>();
    check(md != nullptr && md->short_msg == "InvalidArgument" && !md->msg.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json::Value v;
  try {
    v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Error&) {
    return 0;
  }
  read_cleanly([&] { args::read_query_page_args(v); });
  read_cleanly([&] { args::read_get_args(v); });
  read_cleanly([&] { args::read_update_args(v); });
  read_cleanly([&] { args::read_insert_args(v); });
  read_cleanly([&] { args::read_remove_args(v); });
  read_cleanly([&] { args::read_create_function_handle_args(v); });
  read_cleanly([&] { args::read_schedule_args(v); });
  read_cleanly([&] { args::read_run_udf_args(v); });
  read_cleanly([&] { args::read_deployment_audit_log_args(v); });
  read_cleanly([&] { args::read_function_audit_log_args(v); });
  read_cleanly([&] { args::read_normalize_id_args(v); });
  read_cleanly([&] { args::read_query_stream_args(v); });
  read_cleanly([&] { args::read_query_cleanup_args(v); });
  decode_cleanly([&] { iso::decode_get(v); });
  decode_cleanly([&] { iso::decode_query_stream_next(v); });
  decode_cleanly([&] { iso::decode_storage_get_url(v); });
  decode_cleanly([&] { iso::decode_cancel_job(v); });
  return 0;
}
