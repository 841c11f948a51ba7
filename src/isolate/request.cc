#include "isolate/request.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/runtime/codel_queue.h"

namespace quorva::isolate {

void send_error(Request request, errors::Error error) {
  std::visit([&](auto& kind) { (void)kind.reply.send(std::move(error)); }, request.kind);
}

bool is_response_closed(const Request& request) {
  return std::visit([](const auto& kind) { return kind.reply.is_closed(); }, request.kind);
}

void expire(Request request) {
  send_error(std::move(request),
             errors::Error(runtime::ExpiredInQueue())
                 .context(rejected_before_execution_error(RejectionReason::ExpiredInQueue)));
}

errors::Error rejection_error(RejectionReason reason) {
  return errors::Error(rejected_before_execution_error(reason));
}

void reject(Request request, RejectionReason reason) {
  send_error(std::move(request), rejection_error(reason));
}

std::optional<SavedContextKey> context_reuse_key(const Request& request) {
  if (const auto* udf = std::get_if<UdfKind>(&request.kind)) return udf->request.context_reuse;
  return std::nullopt;
}

}  // namespace quorva::isolate
