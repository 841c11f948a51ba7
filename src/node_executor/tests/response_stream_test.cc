#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "node_executor/response_stream.h"
#include "runtime/testing.h"

namespace quorva::node_executor {
namespace {
namespace response_stream_test {

std::string log_line(std::string_view message) {
  return R"({"kind":"LogLine","data":{"messages":[")" + std::string(message) +
         R"("],"isTruncated":false,"timestamp":1700000000000,"level":"LOG"}})";
}

struct Outcome {
  std::vector<std::string> lines;  // the messages forwarded, in order
  std::optional<std::string> result;
  std::optional<std::string> error;
};

// Feeds `chunks` one by one, then the end of the body.
Outcome read(const std::vector<std::string>& chunks) {
  auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
  Outcome out;
  try {
    StreamedResponseReader reader(sender);
    for (const std::string& c : chunks) reader.on_chunk(c);
    out.result = json::to_string(reader.on_end());
  } catch (const errors::Error& e) {
    out.error = e.display();
  }
  while (auto line = receiver.try_recv()) {
    out.lines.push_back(line->structured()->joined_messages());
  }
  return out;
}

struct FramingCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::optional<std::string> result;
  std::optional<std::string> error;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, Reads) {
  const FramingCase& c = GetParam();
  Outcome got = read(c.chunks);
  EXPECT_EQ(got.lines, c.lines);
  EXPECT_EQ(got.result, c.result);
  if (c.error) {
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->starts_with(*c.error)) << *got.error;
  } else {
    EXPECT_EQ(got.error, std::nullopt);
  }
}

const std::string kResult = R"({"type":"success"})";
// "é" is two bytes, split between two chunks below.
const std::string kAccented = log_line("caf\xC3\xA9");

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FramingCase{"ThreeLogLinesThenAResult",
                    {log_line("a") + "\n", log_line("b") + "\n", log_line("c") + "\n", kResult},
                    {"a", "b", "c"}, kResult, std::nullopt},
        FramingCase{"LineSplitInsideAUtf8Character",
                    {kAccented.substr(0, kAccented.find("\xA9")),
                     kAccented.substr(kAccented.find("\xA9")) + "\n" + kResult},
                    {"caf\xC3\xA9"}, kResult, std::nullopt},
        FramingCase{"TwoLinesInOneChunkAndALoneLineFeed",
                    {log_line("a") + "\n" + log_line("b") + "\n" + log_line("c"), "\n", kResult},
                    {"a", "b", "c"}, kResult, std::nullopt},
        FramingCase{"BlankLinesAndCarriageReturnsSkipped",
                    {"\n   \n" + log_line("a") + "\r\n\r\n  \n" + kResult + "\n\n"},
                    {"a"}, kResult, std::nullopt},
        FramingCase{"ByteByByte",
                    [] {
                      std::vector<std::string> out;
                      for (char ch : log_line("x") + "\n" + kResult) out.emplace_back(1, ch);
                      return out;
                    }(),
                    {"x"}, kResult, std::nullopt},
        FramingCase{"OnlyLogLines",
                    {log_line("a") + "\n" + log_line("b") + "\n"},
                    {"a", "b"}, std::nullopt, "Received no result from node executor response"},
        FramingCase{"EmptyBody", {}, {}, std::nullopt,
                    "Received no result from node executor response"},
        FramingCase{"TwoResults",
                    {kResult + "\n" + R"({"type":"error","message":"x"})"},
                    {}, std::nullopt, "Received more than one result from node executor response"},
        FramingCase{"NumberIsNoPart", {log_line("a") + "\n5\n" + kResult}, {"a"}, std::nullopt,
                    "Invalid part"},
        FramingCase{"LogLineWithoutData", {R"({"kind":"LogLine"})" "\n" + kResult}, {},
                    std::nullopt, "Invalid part"},
        FramingCase{"OtherKindIsTheResult", {R"({"kind":"Other","type":"success"})"}, {},
                    R"({"kind":"Other","type":"success"})", std::nullopt},
        FramingCase{"ErrorLineIsTheResult",
                    {log_line("a") + "\n" + R"({"type":"error","message":"boom"})"}, {"a"},
                    R"({"type":"error","message":"boom"})", std::nullopt},
        FramingCase{"NotJson", {"{nope\n" + kResult}, {}, std::nullopt, ""},
        FramingCase{"NotUtf8", {log_line("\xFF\xFE") + "\n" + kResult}, {}, std::nullopt,
                    "invalid utf-8"},
        FramingCase{"BadLogLine",
                    {R"({"kind":"LogLine","data":{"messages":[]}})" "\n" + kResult}, {},
                    std::nullopt, "missing field `isTruncated`"},
        FramingCase{"LogLinesBeforeAFailureStayForwarded",
                    {log_line("a") + "\n", log_line("b") + "\n", "[1]\n"}, {"a", "b"},
                    std::nullopt, "Invalid part"}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

TEST(Framing, ClosedLogChannelEndsTheReply) {
  auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
  receiver.close();
  StreamedResponseReader reader(sender);
  EXPECT_THROW(reader.on_chunk(log_line("a") + "\n"), errors::Error);
}

TEST(ParseStreamedResponse, PartsInTextOrder) {
  auto parts = parse_streamed_response("\n" + log_line("a") + "\n\n" + kResult + "  \n");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LogLine>(parts[0]));
  EXPECT_EQ(json::to_string(std::get<json::Value>(parts[1])), kResult);
}

runtime::Future<std::optional<std::string>> next_of(std::deque<std::string>* chunks,
                                                    bool fail_at_end) {
  if (chunks->empty()) {
    if (fail_at_end) throw errors::Error("connection reset");
    co_return std::nullopt;
  }
  std::string c = std::move(chunks->front());
  chunks->pop_front();
  co_return c;
}

TEST(HandleNodeExecutorStream, ReadsChunksUntilTheEnd) {
  auto rt = runtime::TestRuntime::make();
  auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
  std::deque<std::string> chunks{log_line("a") + "\n" + kResult.substr(0, 5), kResult.substr(5)};
  json::Value result = rt->block_on(
      handle_node_executor_stream([&] { return next_of(&chunks, false); }, sender));
  EXPECT_EQ(json::to_string(result), kResult);
  EXPECT_TRUE(receiver.try_recv());
}

TEST(HandleNodeExecutorStream, ReadErrorIsTheStreamsAndKeepsForwardedLines) {
  auto rt = runtime::TestRuntime::make();
  auto [sender, receiver] = runtime::unbounded_channel<LogLine>();
  std::deque<std::string> chunks{log_line("early") + "\n"};
  try {
    rt->block_on(handle_node_executor_stream([&] { return next_of(&chunks, true); }, sender));
    FAIL() << "no error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Error in node executor stream");
    EXPECT_EQ(e.chain(), "Error in node executor stream: connection reset");
  }
  auto line = receiver.try_recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->structured()->joined_messages(), "early");
}

}  // namespace response_stream_test
}  // namespace
}  // namespace quorva::node_executor
