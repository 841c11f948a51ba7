#include "base/error/error.h"
#include "sync/worker.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::sync {

runtime::Future<void> SyncWorker::handle_message(sync_types::ClientMessage) {
  throw errors::Error("handle_message is not built yet");
  co_return;
}
runtime::Future<void> SyncWorker::handle_connect(sync_types::ClientMessage::Connect) {
  throw errors::Error("handle_connect is not built yet");
  co_return;
}
runtime::Future<void> SyncWorker::handle_modify_query_set(
    sync_types::ClientMessage::ModifyQuerySet) {
  throw errors::Error("handle_modify_query_set is not built yet");
  co_return;
}
runtime::Future<void> SyncWorker::handle_mutation(sync_types::ClientMessage::Mutation) {
  throw errors::Error("handle_mutation is not built yet");
  co_return;
}
runtime::Future<void> SyncWorker::handle_action(sync_types::ClientMessage::Action) {
  throw errors::Error("handle_action is not built yet");
  co_return;
}
runtime::Future<void> SyncWorker::handle_authenticate(sync_types::ClientMessage::Authenticate) {
  throw errors::Error("handle_authenticate is not built yet");
  co_return;
}
void SyncWorker::handle_event(sync_types::ClientMessage::Event) {
  throw errors::Error("handle_event is not built yet");
}

}  // namespace quorva::sync
