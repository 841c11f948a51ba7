#pragma once
// Reading stack frames from the JavaScript objects that the runtime's stack-trace hook builds
// (the `error/stack` operation and `console.trace` hand them over this way).
#include <v8.h>

#include <vector>

#include "common/errors/frame_data.h"

namespace quorva::errors {

// Reads one frame object property by property: for each of the fourteen keys in declared order
// the property of exactly that name is fetched (undefined counts as missing); other properties
// are never looked at. Texts take strings and String objects; numbers are cut to unsigned 32 bits
// (fraction dropped, negative and NaN to 0, above the range to 4294967295, a BigInt to its low 32
// bits); a flag is true only when it is the value true. Throws "invalid type: {}, expected {}"
// naming the value's type, or "missing field `{}`" for the first missing plain flag. Must run
// inside a handle scope of the context's isolate.
FrameData frame_from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> frame);
// An array of frame objects; the whole read fails when one frame fails.
std::vector<FrameData> frames_from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> list);

}  // namespace quorva::errors
