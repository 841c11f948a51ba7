// "stream/create", "stream/extend" and "stream/readPart": the script's side of the byte streams
// of the running request.
#include <cstring>

#include "errors/error_metadata.h"
#include "isolate/host_errors.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate::ops {

namespace {

StreamId stream_id_arg(v8::Isolate* isolate, v8::Local<v8::Value> value, std::string_view op,
                       int n) {
  if (!value->IsString()) throw invalid_argument(op, n, "invalid type: expected a stream id");
  v8::String::Utf8Value text(isolate, value);
  std::optional<StreamId> id =
      parse_stream_id(std::string_view(*text, static_cast<size_t>(text.length())));
  if (!id) throw invalid_argument(op, n, "invalid stream id");
  return *id;
}

}  // namespace

void op_stream_create(const OpCall& call) {
  StreamId id = create_stream(call.state());
  call.set_result(v8_string(call.isolate, stream_id_text(id)));
}

void op_stream_extend(const OpCall& call) {
  constexpr std::string_view kName = "op_stream_extend";
  StreamId id = stream_id_arg(call.isolate, call.arg(1), kName, 1);
  std::optional<Chunk> chunk;
  v8::Local<v8::Value> bytes = call.arg(2);
  if (bytes->IsArrayBufferView()) {
    v8::Local<v8::ArrayBufferView> view = bytes.As<v8::ArrayBufferView>();
    std::string copy(view->ByteLength(), '\0');
    if (!copy.empty()) view->CopyContents(copy.data(), copy.size());
    chunk = make_chunk(std::move(copy));
  } else if (!bytes->IsUndefined()) {
    throw invalid_argument(kName, 2, "invalid type: expected bytes or undefined");
  }
  if (!call.arg(3)->IsBoolean())
    throw invalid_argument(kName, 3, "invalid type: expected a boolean");
  bool done = call.arg(3)->IsTrue();
  extend_stream(call.context, call.state(), id, std::move(chunk), done);
  call.set_result(v8::Null(call.isolate));
}

void async_op_stream_read_part(const AsyncOpCall& call) {
  StreamId id = stream_id_arg(call.isolate, call.arg(1), "op_stream_read_part", 1);
  v8::Global<v8::Promise::Resolver> resolver(call.isolate, call.resolver);
  new_stream_listener(call.context, call.state(), id, StreamListener::script(std::move(resolver)));
}

}  // namespace quorva::isolate::ops
