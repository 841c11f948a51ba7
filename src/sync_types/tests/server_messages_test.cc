#include "sync_types/server_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sync_types/transition_chunks.h"
#include "value/value_json.h"

namespace quorva::sync_types {
namespace {
namespace server_messages_test {

// The body of the value whose value JSON form is `text`.
PackedValue packed(const std::string& text) { return PackedValue::pack(value::json_deserialize(text)); }

StateVersion version(uint32_t query_set, uint32_t identity, uint64_t ts) {
  return StateVersion{QuerySetVersion(query_set), IdentityVersion(identity), Timestamp::from_u64(ts)};
}

Transition empty_transition() { return Transition{version(0, 0, 0), version(3, 1, 1), {}, std::nullopt, std::nullopt}; }

TEST(ServerMessages, JsonFormsAreByteExact) {
  struct Case {
    const char* name;
    ServerMessage message;
    std::string expected;
  };
  Transition full = empty_transition();
  full.client_clock_skew = -12;
  full.server_ts = Timestamp::from_u64(1700000000000000000);
  full.modifications.push_back(QueryUpdated{QueryId(1), packed(R"("x")"), {{"[LOG] 'hi'"}}, std::nullopt});
  full.modifications.push_back(QueryUpdated{QueryId(2), packed(R"({"a":{"$integer":"AQAAAAAAAAA="}})"), {}, "j"});
  full.modifications.push_back(QueryFailed{QueryId(3), "boom", {}, std::nullopt, std::nullopt});
  full.modifications.push_back(QueryFailed{QueryId(4), "bad", {{"l1", "l2"}}, "j2", packed("[1.5,2.5]")});
  full.modifications.push_back(QueryRemoved{QueryId(5)});

  Case cases[] = {
      {"ping", Ping{}, R"({"type":"Ping"})"},
      {"empty transition", empty_transition(),
       R"({"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":"AAAAAAAAAAA="},)"
       R"("endVersion":{"querySet":3,"identity":1,"ts":"AQAAAAAAAAA="},"modifications":[],)"
       R"("clientClockSkew":null,"serverTs":null})"},
      {"full transition", full,
       R"({"type":"Transition","startVersion":{"querySet":0,"identity":0,"ts":"AAAAAAAAAAA="},)"
       R"("endVersion":{"querySet":3,"identity":1,"ts":"AQAAAAAAAAA="},"modifications":[)"
       R"({"type":"QueryUpdated","queryId":1,"value":"x","logLines":["[LOG] 'hi'"],"journal":null},)"
       R"({"type":"QueryUpdated","queryId":2,"value":{"a":{"$integer":"AQAAAAAAAAA="}},"logLines":[],"journal":"j"},)"
       R"({"type":"QueryFailed","queryId":3,"errorMessage":"boom","logLines":[],"journal":null},)"
       R"({"type":"QueryFailed","queryId":4,"errorMessage":"bad","logLines":["l1","l2"],"journal":"j2","errorData":[1.5,2.5]},)"
       R"({"type":"QueryRemoved","queryId":5}],"clientClockSkew":-12,"serverTs":1700000000000000000})"},
      {"chunk", TransitionChunk{"{\"ty", 0, 3, "1234"},
       R"({"type":"TransitionChunk","chunk":"{\"ty","partNumber":0,"totalParts":3,"transitionId":"1234"})"},
      {"mutation success", MutationResponse{7, packed("null"), Timestamp::from_u64(1), {{"a"}}},
       R"({"type":"MutationResponse","requestId":7,"success":true,"result":null,"ts":"AQAAAAAAAAA=","logLines":["a"]})"},
      {"mutation failure", MutationResponse{8, ErrorPayload{"Uncaught Error: no", std::nullopt}, std::nullopt, {}},
       R"({"type":"MutationResponse","requestId":8,"success":false,"result":"Uncaught Error: no","ts":null,"logLines":[]})"},
      {"mutation failure with data",
       MutationResponse{9, ErrorPayload{"no", packed(R"({"code":"c"})")}, Timestamp::from_u64(0), {}},
       R"({"type":"MutationResponse","requestId":9,"success":false,"result":"no","ts":"AAAAAAAAAAA=","logLines":[],"errorData":{"code":"c"}})"},
      {"action success", ActionResponse{4294967295u, packed(R"([{"k":"v"}])"), {}},
       R"({"type":"ActionResponse","requestId":4294967295,"success":true,"result":[{"k":"v"}],"logLines":[]})"},
      {"action failure with data", ActionResponse{1, ErrorPayload{"e", packed(R"("d")")}, {{"x"}}},
       R"({"type":"ActionResponse","requestId":1,"success":false,"result":"e","logLines":["x"],"errorData":"d"})"},
      {"auth error bare", AuthError{"bad token", std::nullopt, std::nullopt},
       R"({"type":"AuthError","error":"bad token","baseVersion":null})"},
      {"auth error full", AuthError{"expired", IdentityVersion(3), false},
       R"({"type":"AuthError","error":"expired","baseVersion":3,"authUpdateAttempted":false})"},
      {"fatal error", FatalError{"Internal \"server\" error"},
       R"({"type":"FatalError","error":"Internal \"server\" error"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(c.message), c.expected) << c.name;
    // The tree form has the same keys in the same order and embeds values as JSON, not strings.
    json::Value tree = to_json(c.message);
    EXPECT_EQ(json::to_string(tree), c.expected) << c.name;
    EXPECT_EQ(c.message.type_name(), tree.find("type")->as_string()) << c.name;
  }
}

TEST(ServerMessages, StateVersionForms) {
  const StateVersion v = version(3, 1, 1);
  EXPECT_EQ(json::to_string(to_json(v)), R"({"querySet":3,"identity":1,"ts":"AQAAAAAAAAA="})");
  EXPECT_EQ(v.debug_string(),
            "StateVersion { query_set: QuerySetVersion(3), identity: IdentityVersion(1), ts: Timestamp(1) }");
  EXPECT_EQ(QueryId(42).to_string(), "42");
  EXPECT_EQ(IdentityVersion(5).to_string(), "5");
  EXPECT_EQ(json::to_string(to_json(StateModification(QueryRemoved{QueryId(9)}))),
            R"({"type":"QueryRemoved","queryId":9})");
}

TEST(ServerMessages, HeapSizes) {
  EXPECT_EQ(ServerMessage(Ping{}).heap_size(), 0u);
  EXPECT_EQ(StateModification(QueryRemoved{QueryId(1)}).heap_size(), 0u);

  const std::string long_text(100, 'c');
  TransitionChunk chunk{long_text, 0, 1, std::string(50, '9')};
  EXPECT_EQ(ServerMessage(chunk).heap_size(), chunk.chunk.capacity());

  // Lists count their reserved capacity; moving a message keeps it.
  auto make_lines = [&] {
    LogLinesMessage lines{{long_text, "short"}};
    lines.lines.reserve(4);
    return lines;
  };
  const uint64_t lines_size = 4 * sizeof(std::string) + make_lines().lines[0].capacity();  // "short" is inline
  EXPECT_EQ(make_lines().heap_size(), lines_size);

  const std::string value_text = "\"" + std::string(40, 'v') + "\"";
  const std::string journal(64, 'j');
  StateModification updated(QueryUpdated{QueryId(1), packed(value_text), make_lines(), journal});
  const uint64_t updated_size = value_text.size() + lines_size + journal.capacity();
  EXPECT_EQ(updated.heap_size(), updated_size);

  StateModification failed(QueryFailed{QueryId(1), std::string(30, 'e'), {}, std::nullopt, packed(value_text)});
  EXPECT_EQ(failed.heap_size(), std::get<QueryFailed>(failed.kind).error_message.capacity() + value_text.size());

  Transition t = empty_transition();
  t.modifications.reserve(3);
  t.modifications.push_back(std::move(updated));
  t.modifications.push_back(QueryRemoved{QueryId(2)});
  EXPECT_EQ(ServerMessage(std::move(t)).heap_size(), 3 * sizeof(StateModification) + updated_size);

  ServerMessage failure_with_data = MutationResponse{1, ErrorPayload{long_text, packed(value_text)}, std::nullopt, {}};
  EXPECT_EQ(failure_with_data.heap_size(), long_text.capacity() + value_text.size());
  ServerMessage success = ActionResponse{1, packed(value_text), make_lines()};
  EXPECT_EQ(success.heap_size(), value_text.size() + lines_size);
  EXPECT_EQ(ServerMessage(FatalError{long_text}).heap_size(), long_text.capacity());
}

// A transition whose compact JSON text is exactly `total` bytes, with `tail` at the end of its one
// string value.
Transition transition_of_length(size_t total, const std::string& tail) {
  Transition t = empty_transition();
  t.modifications.push_back(QueryUpdated{QueryId(1), packed("\"\""), {}, std::nullopt});
  const size_t base = to_json_text(ServerMessage(t)).size();
  std::string value = "\"" + std::string(total - base - tail.size(), 'a') + tail + "\"";
  t.modifications[0] = QueryUpdated{QueryId(1), packed(value), {}, std::nullopt};
  return t;
}

void expect_reassembles(const std::vector<TransitionChunk>& chunks, const std::string& text) {
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].part_number, i);
    EXPECT_EQ(chunks[i].total_parts, chunks.size());
    EXPECT_EQ(chunks[i].transition_id, std::to_string(text.size()));
    EXPECT_LE(chunks[i].chunk.size(), kMaxTransitionChunkBytes);
    ASSERT_FALSE(chunks[i].chunk.empty());
    EXPECT_NE(static_cast<unsigned char>(chunks[i].chunk[0]) & 0xC0, 0x80) << "piece starts inside a character";
    joined += chunks[i].chunk;
  }
  EXPECT_EQ(joined, text);
}

TEST(TransitionChunks, CutAtTheLimitOnCharacterBoundaries) {
  const std::string exact = to_json_text(ServerMessage(transition_of_length(5'000'000, "")));
  ASSERT_EQ(exact.size(), 5'000'000u);
  auto one = split_transition_text(exact);
  ASSERT_EQ(one.size(), 1u);
  expect_reassembles(one, exact);

  const std::string over = to_json_text(ServerMessage(transition_of_length(5'000'001, "")));
  auto two = split_transition_text(over);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].chunk.size(), 5'000'000u);
  EXPECT_EQ(two[1].chunk.size(), 1u);
  expect_reassembles(two, over);

  // "€" (3 bytes) starts at byte 4,999,999 of the text and would straddle the cut: it goes whole
  // into the second piece.
  const std::string euro = "\xE2\x82\xAC";
  const std::string probe = to_json_text(ServerMessage(transition_of_length(5'000'100, euro)));
  const size_t total = 5'000'100 + 4'999'999 - probe.find(euro);
  const std::string straddle = to_json_text(ServerMessage(transition_of_length(total, euro)));
  ASSERT_EQ(straddle.find(euro), 4'999'999u);
  auto cut = split_transition_text(straddle);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].chunk.size(), 4'999'999u);
  EXPECT_EQ(cut[1].chunk.substr(0, 3), euro);
  expect_reassembles(cut, straddle);
}

TEST(TransitionChunks, SmallPiecesKeepEveryCharacterWhole) {
  // One-, two-, three- and four-byte characters in pieces of at most 4 bytes.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xF0\x9F\x98\x80";
  auto chunks = split_transition_text(text, 4);
  std::vector<std::string> pieces;
  for (const auto& c : chunks) pieces.push_back(c.chunk);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z",
                                              "\xF0\x9F\x98\x80"}));
  EXPECT_TRUE(split_transition_text("", 4).empty());
}

TEST(TransitionChunks, OnlyLargeTransitionsToChunkingClientsAreSplit) {
  Transition big = transition_of_length(12'000'000, "");
  const std::string text = to_json_text(ServerMessage(big));
  ASSERT_GT(ServerMessage(big).heap_size(), kMaxTransitionChunkBytes);

  auto split = maybe_split_transition(big, true);
  ASSERT_EQ(split.size(), 3u);
  std::vector<TransitionChunk> chunks;
  for (auto& m : split) chunks.push_back(std::get<TransitionChunk>(m.kind));
  expect_reassembles(chunks, text);
  // The receiver's view: the joined pieces read as the original message.
  EXPECT_EQ(json::parse(chunks[0].chunk + chunks[1].chunk + chunks[2].chunk), to_json(ServerMessage(big)));

  auto unsplit = maybe_split_transition(big, false);
  ASSERT_EQ(unsplit.size(), 1u);
  EXPECT_EQ(to_json_text(unsplit[0]), text);

  // Heap size decides, not the text length: a small transition goes whole.
  auto small = maybe_split_transition(empty_transition(), true);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Transition>(small[0].kind));

  // Other kinds are never split, however large.
  auto response = maybe_split_transition(ActionResponse{1, packed("\"" + std::string(6'000'000, 'x') + "\""), {}}, true);
  ASSERT_EQ(response.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ActionResponse>(response[0].kind));
}

}  // namespace server_messages_test
}  // namespace
}  // namespace quorva::sync_types
