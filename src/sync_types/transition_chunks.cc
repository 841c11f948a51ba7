#include "sync_types/transition_chunks.h"

#include <limits>

#include "base/error/panic.h"
#include "base/text/utf8.h"

namespace quorva::sync_types {

std::vector<TransitionChunk> split_transition_text(std::string_view text, size_t max_bytes) {
  QUORVA_CHECK(max_bytes >= 4, "a chunk must hold at least one UTF-8 character");
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start < text.size()) {
    // Cut back to a character boundary, so the character starting before the cut goes whole into
    // the next piece.
    size_t end = start + text::utf8_prefix(text.substr(start), max_bytes).size();
    // Only a text of stray continuation bytes gives an empty piece; cut anyway rather than loop
    // forever.
    if (end == start) end = start + max_bytes;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  QUORVA_CHECK(pieces.size() <= std::numeric_limits<uint32_t>::max(), "too many transition chunks");
  const auto total = static_cast<uint32_t>(pieces.size());
  const std::string transition_id = std::to_string(text.size());
  std::vector<TransitionChunk> chunks;
  chunks.reserve(pieces.size());
  for (uint32_t i = 0; i < total; ++i) {
    chunks.push_back(TransitionChunk{std::string(pieces[i]), i, total, transition_id});
  }
  return chunks;
}

std::vector<ServerMessage> maybe_split_transition(ServerMessage message, bool client_accepts_chunks) {
  std::vector<ServerMessage> out;
  if (!client_accepts_chunks || !std::holds_alternative<Transition>(message.kind) ||
      message.heap_size() <= kMaxTransitionChunkBytes) {
    out.push_back(std::move(message));
    return out;
  }
  std::string text = to_json_text(message);
  std::vector<TransitionChunk> chunks = split_transition_text(text);
  out.reserve(chunks.size());
  for (TransitionChunk& c : chunks) out.emplace_back(std::move(c));
  return out;
}

}  // namespace quorva::sync_types
