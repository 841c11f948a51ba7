// "stream/create", "stream/extend" and "stream/readPart": the script's side of the byte streams
// of the running request. They work alike in every environment.
#include "isolate/host_errors.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate {

// A chunk for a stream: null or undefined is none; an ArrayBuffer or view is copied once into
// the host buffer that then moves without further copies.
template <>
struct FromV8<std::optional<Chunk>> {
  static std::optional<Chunk> from_v8(v8::Local<v8::Context> c, v8::Local<v8::Value> v) {
    if (v->IsNullOrUndefined()) return std::nullopt;
    std::string copy;
    if (v->IsArrayBuffer()) {
      std::shared_ptr<v8::BackingStore> store = v.As<v8::ArrayBuffer>()->GetBackingStore();
      copy.assign(static_cast<const char*>(store->Data()), store->ByteLength());
    } else if (v->IsArrayBufferView()) {
      v8::Local<v8::ArrayBufferView> view = v.As<v8::ArrayBufferView>();
      copy.resize(view->ByteLength());
      if (!copy.empty()) view->CopyContents(copy.data(), copy.size());
    } else {
      fail_conversion(c->GetIsolate(), "an ArrayBuffer or ArrayBufferView", v);
    }
    return make_chunk(std::move(copy));
  }
};

namespace ops {

StreamId stream_id_arg(const OpCall& call, std::string_view op, int n) {
  return read_arg<Uuid>(call, op, n).bytes;
}

std::optional<StreamId> optional_stream_id_arg(const OpCall& call, std::string_view op, int n) {
  if (call.arg(n)->IsNullOrUndefined()) return std::nullopt;
  return stream_id_arg(call, op, n);
}

void op_stream_create(const OpCall& call) {
  StreamId id = create_stream(call.state());
  call.set_result(v8_string(call.isolate, stream_id_text(id)));
}

void op_stream_extend(const OpCall& call) {
  // Only the value true ends the stream; any other done flag leaves it open.
  auto [id, chunk, done] = OpArgs<Uuid, std::optional<Chunk>, Flag>::read(call, "op_stream_extend");
  extend_stream(call.context, call.state(), id.bytes, std::move(chunk), done.value);
  call.set_result(v8::Undefined(call.isolate));
}

void async_op_stream_read_part(const AsyncOpCall& call) {
  StreamId id = stream_id_arg(call.sync(), "op_stream_read_part", 1);
  v8::Global<v8::Promise::Resolver> resolver(call.isolate, call.resolver);
  new_stream_listener(call.context, call.state(), id, StreamListener::script(std::move(resolver)));
}

}  // namespace ops
}  // namespace quorva::isolate
