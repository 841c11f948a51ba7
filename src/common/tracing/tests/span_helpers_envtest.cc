// Sampling, propagation and TraceIfPending, with REQUEST_TRACE_SAMPLE_CONFIG set by ctest to a
// JSON configuration: instance "other" samples "sync" always; routes containing "always" at 1.0,
// "half" at 0.5; everything else 0.0.
#include "common/tracing/span_helpers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <mutex>

namespace quorva::common::tracing {
namespace {

struct Recorder : SpanReporter {
  std::mutex mu;
  std::vector<std::vector<SpanRecord>> traces;
  void report(std::vector<SpanRecord> spans) override {
    std::lock_guard lock(mu);
    traces.push_back(std::move(spans));
  }
};

// A generator that hands out fixed values and counts the draws.
struct ScriptedRng {
  std::deque<uint64_t> values;
  int draws = 0;
  uint64_t operator()() {
    draws++;
    uint64_t v = values.empty() ? 0 : values.front();
    if (!values.empty()) values.pop_front();
    return v;
  }
};

class Tracing : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder = std::make_shared<Recorder>();
    set_span_reporter(recorder);
  }
  void TearDown() override { set_span_reporter(nullptr); }
  std::shared_ptr<Recorder> recorder;
};

TEST_F(Tracing, SamplingRatioFromTheKnob) {
  EXPECT_EQ(get_sampling_ratio("i", "always"), 1.0);
  EXPECT_EQ(get_sampling_ratio("i", "pre_always_post"), 1.0);
  EXPECT_EQ(get_sampling_ratio("i", "half"), 0.5);
  EXPECT_EQ(get_sampling_ratio("i", "sync"), 0.0);      // bound to instance "other"
  EXPECT_EQ(get_sampling_ratio("other", "sync"), 1.0);
  EXPECT_EQ(get_sampling_ratio("i", "elsewhere"), 0.0);  // the catch-all's 0
}

TEST_F(Tracing, SampledSpanDrawsAgainstTheThreshold) {
  struct Case {
    const char* route;
    std::vector<uint64_t> draws;
    bool sampled;
    int draws_used;
  };
  const uint64_t half = uint64_t{1} << 63;
  const Case cases[] = {
      {"always", {}, true, 0},               // 1.0: no draw
      {"nothing", {0}, false, 1},            // 0.0: one draw, never sampled
      {"half", {half - 1}, true, 1},         // below 0.5 x 2^64
      {"half", {half}, false, 1},            // at the threshold: not sampled
  };
  for (const auto& c : cases) {
    ScriptedRng rng{{c.draws.begin(), c.draws.end()}};
    Span span = get_sampled_span("inst", c.route, rng);
    EXPECT_EQ(!span.is_noop(), c.sampled) << c.route;
    EXPECT_EQ(rng.draws, c.draws_used) << c.route;
  }
  recorder->traces.clear();
  {
    ScriptedRng rng;
    Span root = get_sampled_span("inst", "always", rng);
    LocalParentGuard guard(root);
    Span child = Span::enter_with_local_parent("child");
    EXPECT_EQ(child.context()->trace_id, root.context()->trace_id);
  }
  ASSERT_EQ(recorder->traces.size(), 1u);
  const auto& spans = recorder->traces[0];
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "child");
  EXPECT_EQ(spans[0].parent_span_id, spans[1].span_id);
  EXPECT_EQ(spans[1].name, "always");
  EXPECT_EQ(spans[1].properties,
            (std::vector<std::pair<std::string, std::string>>{{"dev.quorva.instance_name", "inst"}}));
}

TEST_F(Tracing, TraceparentDecoding) {
  struct Case {
    const char* text;
    std::optional<SpanContext> decoded;
  };
  const Case cases[] = {
      {"00-1-2-1", SpanContext{{0, 1}, 2, true}},
      {"00-+0001-02-00", SpanContext{{0, 1}, 2, false}},
      {"00-ABCDEF-aBc-3", SpanContext{{0, 0xabcdef}, 0xabc, true}},
      {"00-0123456789abcdef0123456789abcdef-0123456789abcdef-fe",
       SpanContext{{0x0123456789abcdefu, 0x0123456789abcdefu}, 0x0123456789abcdefu, false}},
      {"00-00000000000000000000000000000000000000001-1-1", SpanContext{{0, 1}, 1, true}},
      {"00-0-2-1", std::nullopt},                    // zero trace id
      {"00-1-0-1", std::nullopt},                    // zero span id
      {"01-1-2-1", std::nullopt},                    // version
      {"0-1-2-1", std::nullopt},
      {"00-1-2-1-5", std::nullopt},                  // five fields
      {"00-1-2", std::nullopt},
      {"00-1g-2-1", std::nullopt},                   // not hexadecimal
      {"00--2-1", std::nullopt},                     // empty field
      {"00-+-2-1", std::nullopt},
      {"00-1-2-100", std::nullopt},                  // flags beyond 8 bits
      {"00-1-10000000000000000-1", std::nullopt},    // span id beyond 64 bits
      {"00-100000000000000000000000000000000-1-1", std::nullopt},  // trace id beyond 128 bits
      {"00-1- 2-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_traceparent(c.text), c.decoded) << c.text;
}

TEST_F(Tracing, EncodeAndContinue) {
  SpanContext ctx{{0, 1}, 2, true};
  std::string text = encode_traceparent(ctx);
  EXPECT_EQ(text, "00-00000000000000000000000000000001-0000000000000002-01");
  EXPECT_EQ(decode_traceparent(text), ctx);

  // No current span: nothing to pass on.
  EXPECT_FALSE(EncodedSpan::from_parent().traceparent.has_value());
  EXPECT_TRUE(initialize_root_from_parent("x", EncodedSpan::empty()).is_noop());
  EXPECT_TRUE(initialize_root_from_parent("x", EncodedSpan{"garbage"}).is_noop());

  recorder->traces.clear();
  {
    Span root = initialize_root_from_parent("continued", EncodedSpan{"00-1-2-1"});
    ASSERT_TRUE(root.collected());
    EXPECT_EQ(root.context()->trace_id, (TraceId{0, 1}));
    LocalParentGuard guard(root);
    auto passed_on = EncodedSpan::from_parent();
    ASSERT_TRUE(passed_on.traceparent.has_value());
    auto decoded = decode_traceparent(*passed_on.traceparent);
    EXPECT_EQ(decoded->trace_id, (TraceId{0, 1}));
    EXPECT_EQ(decoded->span_id, root.context()->span_id);
    EXPECT_TRUE(decoded->sampled);
  }
  ASSERT_EQ(recorder->traces.size(), 1u);
  EXPECT_EQ(recorder->traces[0][0].parent_span_id, 2u);
  EXPECT_TRUE(recorder->traces[0][0].properties.empty());

  // Flag clear: the trace is continued (and passed on as not sampled) but nothing is reported.
  {
    Span root = initialize_root_from_parent("quiet", EncodedSpan{"00-1-2-0"});
    EXPECT_FALSE(root.is_noop());
    EXPECT_FALSE(root.collected());
    LocalParentGuard guard(root);
    EXPECT_EQ(*EncodedSpan::from_parent().traceparent,
              "00-00000000000000000000000000000001-" +
                  fmt::format("{:016x}", root.context()->span_id) + "-00");
    Span child = Span::enter_with_local_parent("child");
    EXPECT_FALSE(child.collected());
  }
  EXPECT_EQ(recorder->traces.size(), 1u);
}

TEST_F(Tracing, ClientTraceparentDoesNotBypassLocalSampling) {
  const std::optional<std::string> sampled_parent = "00-1-2-1";
  struct Case {
    const char* route;
    std::optional<std::string> traceparent;
    bool collected;
  };
  const Case cases[] = {
      {"nothing", sampled_parent, false},  // the client asks, the server's rules say 0.0
      {"always", sampled_parent, true},
      {"always", std::string("00-1-2-0"), false},  // the client did not sample
      {"always", std::string("bad"), true},        // a bad text: sampled as a new trace
      {"nothing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScriptedRng rng;
    Span span = get_request_root_span("inst", c.route, c.traceparent, rng);
    EXPECT_EQ(span.collected(), c.collected) << c.route;
  }
  ScriptedRng rng;
  Span continued = get_request_root_span("inst", "always", sampled_parent, rng);
  EXPECT_EQ(continued.context()->trace_id, (TraceId{0, 1}));
}

// A pollable operation that is pending `pending` times, then ready with 42. It notes the current
// local parent seen by each poll.
struct Countdown {
  int pending;
  std::vector<std::optional<SpanContext>>* seen;
  std::optional<int> poll() {
    seen->push_back(current_local_parent_context());
    if (pending-- > 0) return std::nullopt;
    return 42;
  }
};

TEST_F(Tracing, TraceIfPendingOnlyTracesWaits) {
  recorder->traces.clear();
  std::vector<std::optional<SpanContext>> seen;
  {
    Span root = Span::new_root("root");
    LocalParentGuard guard(root);
    TraceIfPending ready(Countdown{0, &seen}, "ready_at_once");
    EXPECT_EQ(ready.poll(), 42);
    EXPECT_FALSE(ready.started());

    seen.clear();
    TraceIfPending waits(Countdown{2, &seen}, "waits");
    EXPECT_EQ(waits.poll(), std::nullopt);
    EXPECT_TRUE(waits.started());
    {
      // Polled on a thread with no parent: the span it opened is made current by itself.
      LocalParentGuard none{Span()};
      EXPECT_EQ(waits.poll(), std::nullopt);
      EXPECT_EQ(waits.poll(), 42);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]->span_id, root.context()->span_id);  // the first poll is outside the span
    EXPECT_NE(seen[1]->span_id, root.context()->span_id);
    EXPECT_EQ(seen[1], seen[2]);
  }
  ASSERT_EQ(recorder->traces.size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : recorder->traces[0]) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"waits", "root"}));

  // No current parent when it first waits: a no-op span, nothing recorded.
  seen.clear();
  TraceIfPending orphan(Countdown{1, &seen}, "orphan");
  EXPECT_EQ(orphan.poll(), std::nullopt);
  EXPECT_TRUE(orphan.span().is_noop());
  EXPECT_EQ(orphan.poll(), 42);
  EXPECT_EQ(recorder->traces.size(), 1u);
}

}  // namespace
}  // namespace quorva::common::tracing
