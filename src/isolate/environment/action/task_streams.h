#pragma once
// Adapters between the byte streams an action's tasks meet: the script's streams as the host reads
// them (`HostStreamReceiver`), outbound HTTP bodies (`common::http::BodyStream`), stored objects
// (`storage::ByteStream`) and what `TaskExecutor::send_stream` forwards to the script
// (`HostByteSource`). Each keeps the order of its chunks, ends where its source ends and hands a
// failure on in its own form: thrown by a body stream, an error item otherwise. Empty chunks are
// dropped.
#include <memory>

#include "common/http/message.h"
#include "isolate/async_op_request.h"
#include "isolate/streams.h"
#include "storage/storage.h"

namespace quorva::isolate::action {

// A script stream as an outbound request body.
common::http::BodyStreamPtr body_from_script(HostStreamReceiver receiver);
// A script stream as the body of a stored object.
storage::ByteStreamPtr byte_stream_from_script(HostStreamReceiver receiver);
// An HTTP body (a fetch response) as a source for the script: a thrown failure becomes the
// source's last item.
std::unique_ptr<HostByteSource> source_from_body(common::http::BodyStreamPtr body);
// A stored object's bytes as a source for the script.
std::unique_ptr<HostByteSource> source_from_byte_stream(storage::ByteStreamPtr stream);

}  // namespace quorva::isolate::action
