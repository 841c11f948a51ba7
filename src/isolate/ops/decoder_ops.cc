// The decoding behind the script's `TextDecoder` and `TextDecoderStream`:
// "textEncoder/newDecoder", "textEncoder/decode" and "textEncoder/decodeSingle". A streaming
// decoder's state stays on the host, in the isolate's decoder store, under the id held by an
// opaque script object; the object's collection frees it.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "base/encoding/decoder.h"
#include "base/encoding/labels.h"
#include "isolate/host_errors.h"
#include "isolate/ops/op_table.h"
#include "isolate/slots.h"
#include "isolate/udf_runtime.h"

namespace quorva::isolate::ops {

namespace {

// The live decoders of one isolate; an id is a slot number, and a freed slot goes to the next
// decoder made.
struct TextDecoderStore {
  struct Entry {
    v8::Global<v8::Object> object;  // weak
    std::shared_ptr<encoding::Decoder> decoder;
    std::unique_ptr<uint64_t> id;  // the finalizer's parameter
  };
  std::vector<std::unique_ptr<Entry>> slots;
  std::vector<uint64_t> free;
};

TextDecoderStore& store(v8::Isolate* isolate) {
  IsolateSlots* slots = IsolateSlots::of(isolate);
  if (slots == nullptr) throw errors::Error("isolate without slots");
  if (TextDecoderStore* s = slots->get<TextDecoderStore>()) return *s;
  slots->set(TextDecoderStore{});
  return *slots->get<TextDecoderStore>();
}

void on_collected(const v8::WeakCallbackInfo<uint64_t>& info) {
  const uint64_t id = *info.GetParameter();
  IsolateSlots* slots = IsolateSlots::of(info.GetIsolate());
  TextDecoderStore* s = slots ? slots->get<TextDecoderStore>() : nullptr;
  if (s == nullptr || id >= s->slots.size() || !s->slots[id]) return;
  s->slots[id]->object.Reset();
  s->slots[id].reset();
  s->free.push_back(id);
}

std::string invalid_label(std::string_view label) {
  return fmt::format("The encoding label provided ('{}') is invalid.", label);
}

std::unique_ptr<encoding::Decoder> make_decoder(std::string_view label, bool fatal,
                                                bool ignore_bom) {
  auto name = encoding::encoding_for_label(label);
  if (!name || *name == "replacement") return nullptr;
  return encoding::Decoder::create(*name, fatal, ignore_bom);
}

void set_single(const OpCall& call, std::string_view key, std::string_view value) {
  v8::Local<v8::Object> out = v8::Object::New(call.isolate);
  if (!out->CreateDataProperty(call.context, v8_string(call.isolate, key),
                               v8_string(call.isolate, value))
           .FromMaybe(false)) {
    throw errors::Error("failed to set a property");
  }
  call.set_result(out);
}

// Decodes `bytes` and sets { text } or { error } as the result.
void decode_into_result(const OpCall& call, encoding::Decoder& decoder,
                        const std::vector<uint8_t>& bytes, bool last) {
  size_t worst = 0;
  if (!encoding::Decoder::max_utf8_length(bytes.size(), worst)) {
    set_single(call, "error", "Value too large to decode");
    return;
  }
  std::string out;
  out.reserve(worst);
  const std::string_view input(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!decoder.decode(input, last, out)) {
    set_single(call, "error", "The encoded data is not valid");
    return;
  }
  set_single(call, "text", out);
}

// The decoder that a handle stands for.
std::shared_ptr<encoding::Decoder> resource_of(const OpCall& call, v8::Local<v8::Value> value) {
  if (!value->IsObject()) {
    throw invalid_argument("op_text_encoder_decode", 2, "invalid type: expected an object");
  }
  v8::Local<v8::Object> object = value.As<v8::Object>();
  if (!udf_runtime::text_decoder_template(call.isolate)->HasInstance(object)) {
    throw errors::Error(JsException::type_error("not a TextDecoder resource"));
  }
  if (object->InternalFieldCount() < 1) throw errors::Error("missing internal field");
  v8::Local<v8::Value> field = object->GetInternalField(0);
  bool lossless = false;
  uint64_t id = 0;
  if (field->IsBigInt()) id = field.As<v8::BigInt>()->Uint64Value(&lossless);
  if (!lossless) throw errors::Error("Condition failed: `ok`");
  IsolateSlots* slots = IsolateSlots::of(call.isolate);
  TextDecoderStore* s = slots ? slots->get<TextDecoderStore>() : nullptr;
  if (s == nullptr) throw errors::Error("missing TextDecoderStore");
  if (id >= s->slots.size() || !s->slots[id]) throw errors::Error("dangling TextDecoder");
  const auto& entry = *s->slots[id];
  if (entry.object.IsEmpty() || entry.object.Get(call.isolate) != object) {
    throw errors::Error("TextDecoder id reused");
  }
  return entry.decoder;
}

}  // namespace

void op_text_encoder_new_decoder(const OpCall& call) {
  const std::string label = string_arg(call, "op_text_encoder_new_decoder", 1);
  const bool fatal = call.arg(2)->IsTrue();
  const bool ignore_bom = call.arg(3)->IsTrue();
  std::unique_ptr<encoding::Decoder> decoder = make_decoder(label, fatal, ignore_bom);
  if (!decoder) throw errors::Error(invalid_label(label));

  v8::Local<v8::Object> object;
  if (!udf_runtime::text_decoder_template(call.isolate)
           ->InstanceTemplate()
           ->NewInstance(call.context)
           .ToLocal(&object)) {
    throw errors::Error("failed to create instance");
  }
  if (object->InternalFieldCount() != 1) {
    throw errors::Error("Condition failed: `object.internal_field_count() == 1`");
  }
  TextDecoderStore& s = store(call.isolate);
  uint64_t id;
  if (!s.free.empty()) {
    id = s.free.back();
    s.free.pop_back();
  } else {
    id = s.slots.size();
    s.slots.emplace_back();
  }
  object->SetInternalField(0, v8::BigInt::NewFromUnsigned(call.isolate, id));
  auto entry = std::make_unique<TextDecoderStore::Entry>();
  entry->decoder = std::move(decoder);
  entry->id = std::make_unique<uint64_t>(id);
  entry->object.Reset(call.isolate, object);
  entry->object.SetWeak(entry->id.get(), on_collected, v8::WeakCallbackType::kParameter);
  s.slots[id] = std::move(entry);
  call.set_result(object);
}

void op_text_encoder_decode(const OpCall& call) {
  const Bytes bytes = [&] {
    try {
      return from_v8<Bytes>(call.context, call.arg(1));
    } catch (const errors::Error& e) {
      throw invalid_argument("op_text_encoder_decode", 1, errors::user_facing_message(e));
    }
  }();
  std::shared_ptr<encoding::Decoder> decoder = resource_of(call, call.arg(2));
  const bool stream = call.arg(3)->IsTrue();
  decode_into_result(call, *decoder, bytes.bytes, !stream);
}

void op_text_encoder_decode_single(const OpCall& call) {
  constexpr std::string_view kOp = "op_text_encoder_decode_single";
  v8::Local<v8::Value> args = call.arg(1);
  if (!args->IsObject()) throw invalid_argument(kOp, 1, "invalid type: expected an object");
  v8::Local<v8::Object> object = args.As<v8::Object>();
  auto get = [&](const char* key) {
    v8::Local<v8::Value> v;
    if (!object->Get(call.context, v8_string(call.isolate, key)).ToLocal(&v)) {
      throw errors::Error("reading the decode arguments threw");
    }
    return v;
  };
  Bytes bytes;
  std::string label;
  try {
    bytes = from_v8<Bytes>(call.context, get("bytes"));
    v8::Local<v8::Value> encoding = get("encoding");
    label = encoding->IsUndefined() ? "utf-8" : from_v8<std::string>(call.context, encoding);
  } catch (const errors::Error& e) {
    throw invalid_argument(kOp, 1, errors::user_facing_message(e));
  }
  std::unique_ptr<encoding::Decoder> decoder =
      make_decoder(label, get("fatal")->IsTrue(), get("ignoreBOM")->IsTrue());
  if (!decoder) {
    set_single(call, "errorRangeError", invalid_label(label));
    return;
  }
  decode_into_result(call, *decoder, bytes.bytes, true);
}

}  // namespace quorva::isolate::ops
