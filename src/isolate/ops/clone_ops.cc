// "structuredClone": a copy of a value through the engine's value serializer.
#include "errors/error_metadata.h"
#include "isolate/ops/op_table.h"
#include "isolate/value_clone.h"

namespace quorva::isolate::ops {

void op_structured_clone(const OpCall& call) {
  v8::Local<v8::Value> copy;
  switch (clone_value(call.context, call.arg(1), &copy)) {
    case CloneResult::Copied:
      call.set_result(copy);
      return;
    case CloneResult::Threw:
      // The exception goes on to the script as it is.
      return;
    case CloneResult::SerializeFailed:
      throw errors::Error(
          errors::ErrorMetadata::bad_request("SerializeFailed", "Failed to serialize response"));
    case CloneResult::DeserializeFailed:
      throw errors::Error(
          errors::ErrorMetadata::bad_request("DeserializeFailed", "could not deserialize value"));
  }
}

}  // namespace quorva::isolate::ops
