#pragma once
// Splitting a transition too large for one WebSocket message into `TransitionChunk`s.
//
// The pieces are cut from the compact JSON text of the whole `Transition` message, each at most
// `kMaxTransitionChunkBytes` long and never cut inside a UTF-8 character, so every piece is valid
// UTF-8. A receiver concatenates the "chunk" texts of parts 0 .. totalParts - 1 and parses the
// result as one Transition message.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sync_types/server_messages.h"

namespace quorva::sync_types {

inline constexpr size_t kMaxTransitionChunkBytes = 5'000'000;

// The pieces of `text` (a whole message's JSON text), in part order. `max_bytes` must be at least
// 4 (one UTF-8 character). An empty text gives no pieces.
std::vector<TransitionChunk> split_transition_text(std::string_view text,
                                                   size_t max_bytes = kMaxTransitionChunkBytes);

// What to send for `message`: when the client accepts chunks and the message is a Transition
// whose heap size is above `kMaxTransitionChunkBytes`, its chunks; otherwise the message alone.
std::vector<ServerMessage> maybe_split_transition(ServerMessage message, bool client_accepts_chunks);

}  // namespace quorva::sync_types
