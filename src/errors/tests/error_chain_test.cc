#include "errors/error_chain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorva::errors {
namespace {
namespace error_chain_test {

using Kind = ErrorCode::Kind;

// A typed error that reports a metadata only as a cause of its own.
struct WrapsMetadata final : ErrorObjectBase<WrapsMetadata> {
  std::string display() const override { return "wrapper"; }
  std::vector<std::string> causes() const override {
    return {ErrorMetadata::not_found("FileNotFound", "no such file").display()};
  }
};

struct UpgradeFailed final : ErrorObjectBase<UpgradeFailed> {
  std::string display() const override { return "websocket upgrade failed"; }
};

using Predicate = bool (*)(const Error&);
const std::vector<std::pair<Kind, Predicate>>& predicates() {
  static const std::vector<std::pair<Kind, Predicate>> all = {
      {Kind::BadRequest, is_bad_request},
      {Kind::Unauthenticated, is_unauthenticated},
      {Kind::Forbidden, is_forbidden},
      {Kind::OCC, is_occ},
      {Kind::Overloaded, is_overloaded},
      {Kind::RateLimited, is_rate_limited},
      {Kind::OutOfRetention, is_out_of_retention},
      {Kind::PaginationLimit, is_pagination_limit},
      {Kind::ClientDisconnect, is_client_disconnect},
      {Kind::MisdirectedRequest, is_misdirected_request},
      {Kind::RejectedBeforeExecution, is_rejected_before_execution},
      {Kind::FeatureTemporarilyUnavailable, is_feature_temporarily_unavailable},
      {Kind::OperationalInternalServerError, is_operational_internal_server_error},
  };
  return all;
}

TEST(ErrorChain, ClassificationPerCode) {
  struct Case {
    ErrorMetadata md;
    uint16_t status;
    std::string_view status_label;
    std::optional<std::string_view> server_label;
    bool deterministic;
    std::optional<uint16_t> close_code;
  };
  const Case cases[] = {
      {ErrorMetadata::bad_request("T", "m"), 400, "developer_error", {}, true, {}},
      {ErrorMetadata::conflict("T", "m"), 409, "developer_error", {}, true, {}},
      {ErrorMetadata::unauthenticated("T", "m"), 401, "unauthenticated_error", {}, true, {}},
      {ErrorMetadata::auth_update_failed("T", "m"), 401, "auth_update_failed_error", {}, true, {}},
      {ErrorMetadata::forbidden("T", "m"), 403, "developer_error", {}, true, 1000},
      {ErrorMetadata::not_found("T", "m"), 404, "developer_error", {}, false, 1000},
      {ErrorMetadata::client_disconnect("T", "m"), 408, "developer_error", {}, false, 1000},
      {ErrorMetadata::rate_limited("T", "m"), 429, "developer_error", {}, false, 1013},
      {ErrorMetadata::overloaded("T", "m"), 503, "overloaded", "overloaded", false, 1013},
      {ErrorMetadata::feature_temporarily_unavailable("T", "m"), 503, "feature_unavailable",
       "feature_unavailable", false, 1013},
      {ErrorMetadata::rejected_before_execution("T", "m"), 503, "rejected_before_execution",
       "rejected_before_execution", false, 1013},
      {ErrorMetadata::user_occ(std::nullopt, std::nullopt, std::nullopt), 503, "occ", "occ", false,
       1013},
      {ErrorMetadata::pagination_limit("T", "m"), 400, "developer_error", {}, true, 1000},
      {ErrorMetadata::out_of_retention(), 503, "out_of_retention", "out_of_retention", false, 1013},
      {ErrorMetadata::operational_internal_server_error(), 500, "operational", "operational", false,
       1011},
      {ErrorMetadata::misdirected_request("T", "m"), 421, "developer_error", {}, false, 1013},
      {ErrorMetadata::too_early("T", "m"), 425, "developer_error", {}, false, 1013},
  };
  static_assert(std::size(cases) == ErrorCode::kCount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.md.code.debug_string());
    // Under an unrelated context layer, so the lookup has to search.
    const Error e = into_error_with_context(c.md, "while doing something");
    EXPECT_EQ(e.display(), "while doing something");
    EXPECT_EQ(http_status(e), c.status);
    EXPECT_EQ(metric_status_label_value(e), c.status_label);
    auto label = metric_server_error_label(e);
    ASSERT_EQ(label.has_value(), c.server_label.has_value());
    if (label) {
      EXPECT_EQ(label->key, "type");
      EXPECT_EQ(label->value, *c.server_label);
    }
    EXPECT_EQ(is_deterministic_user_error(e), c.deterministic);
    auto frame = close_frame(e);
    ASSERT_EQ(frame.has_value(), c.close_code.has_value());
    if (frame) {
      EXPECT_EQ(frame->code, *c.close_code);
    }
    EXPECT_EQ(short_msg(e), c.md.short_msg.view());
    EXPECT_EQ(msg(e), c.md.msg.view());
    EXPECT_EQ(should_report_to_error_tracker(e), c.md.should_report_to_error_tracker());
    for (const auto& [kind, predicate] : predicates()) {
      EXPECT_EQ(predicate(e), kind == c.md.code.kind()) << code_name(kind);
    }
  }
}

void expect_internal(const Error& e) {
  EXPECT_EQ(http_status(e), 500);
  EXPECT_EQ(short_msg(e), "InternalServerError");
  EXPECT_EQ(msg(e), "Your request couldn't be completed. Try again later.");
  EXPECT_EQ(user_facing_message(e), "Your request couldn't be completed. Try again later.");
  EXPECT_EQ(metric_status_label_value(e), "error");
  auto label = metric_server_error_label(e);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(label->key, "type");
  EXPECT_EQ(label->value, "internal");
  EXPECT_FALSE(is_deterministic_user_error(e));
  EXPECT_EQ(should_report_to_error_tracker(e), (TrackerReport{TrackerLevel::error, std::nullopt}));
  EXPECT_EQ(close_frame(e), (CloseFrame{1011, "InternalServerError"}));
  EXPECT_EQ(occ_info(e), std::nullopt);
  EXPECT_EQ(occ_write_ts(e), std::nullopt);
  for (const auto& [kind, predicate] : predicates()) EXPECT_FALSE(predicate(e)) << code_name(kind);
}

TEST(ErrorChain, WithoutMetadataIsInternal) {
  expect_internal(Error("disk on fire").context("while committing"));
  // The metadata is only a cause the typed error reports about itself: not searched.
  const Error wrapped = Error(WrapsMetadata{});
  EXPECT_EQ(wrapped.chain(), "wrapper: no such file");
  expect_internal(wrapped);
}

TEST(ErrorChain, OutermostMetadataWins) {
  const Error e = Error(ErrorMetadata::not_found("FileNotFound", "no file"))
                      .context("reading")
                      .context(ErrorMetadata::overloaded("CommitterFullError", "busy"));
  EXPECT_EQ(http_status(e), 503);
  EXPECT_TRUE(is_overloaded(e));
  EXPECT_FALSE(is_forbidden(e));
  EXPECT_EQ(short_msg(e), "CommitterFullError");
  EXPECT_EQ(msg(e), "busy");
}

TEST(ErrorChain, ContextOverMetadataDisplaysTheContext) {
  const Error e = into_error_with_context(ErrorMetadata::bad_request("BadJsonBody", "bad body"),
                                          UpgradeFailed{});
  EXPECT_EQ(e.display(), "websocket upgrade failed");
  EXPECT_EQ(e.chain(), "websocket upgrade failed: bad body");
  EXPECT_TRUE(is_bad_request(e));
  EXPECT_EQ(into_error(ErrorMetadata::bad_request("BadJsonBody", "bad body")).display(),
            "bad body");
}

TEST(ErrorChain, OccInfoAndWriteTimestamp) {
  OccInfo info{"messages", "doc1", "writer", "comp", 3};
  const Error user = into_error(ErrorMetadata::user_occ(info, std::nullopt, WriteTimestamp{17}));
  info.retry_count = std::nullopt;
  EXPECT_EQ(occ_info(user), info);
  EXPECT_EQ(occ_write_ts(user), std::optional<std::optional<WriteTimestamp>>(WriteTimestamp{17}));

  const Error no_ts = into_error(ErrorMetadata::system_occ(std::nullopt, std::nullopt, "m"));
  auto ts = occ_write_ts(no_ts);
  ASSERT_TRUE(ts.has_value());
  EXPECT_FALSE(ts->has_value());
  EXPECT_EQ(occ_info(no_ts), (OccInfo{}));

  const Error other = into_error(ErrorMetadata::not_found("FileNotFound", "m"));
  EXPECT_EQ(occ_info(other), std::nullopt);
  EXPECT_EQ(occ_write_ts(other), std::nullopt);
}

TEST(ErrorChain, WrapErrorMessageRewritesMetadataInPlace) {
  Error e =
      Error(ErrorMetadata::bad_request("BadJsonBody", "expected object")).context("while parsing");
  e.find<ErrorMetadata>()->source = "backend";
  Error wrapped = wrap_error_message(std::move(e), [](std::string old) {
    return "Function foo.js:bar return value invalid: " + old;
  });
  EXPECT_EQ(wrapped.layer_count(), 2u);
  EXPECT_EQ(wrapped.display(), "while parsing");
  EXPECT_EQ(msg(wrapped), "Function foo.js:bar return value invalid: expected object");
  EXPECT_EQ(user_facing_message(wrapped), msg(wrapped));
  const ErrorMetadata* md = wrapped.find<ErrorMetadata>();
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->short_msg, "BadJsonBody");
  EXPECT_EQ(md->code, ErrorCode(Kind::BadRequest));
  EXPECT_EQ(md->source, "backend");
}

TEST(ErrorChain, WrapErrorMessageWithoutMetadataAddsALayer) {
  Error e = Error("root cause").context("middle");
  Error wrapped = wrap_error_message(
      std::move(e), [](std::string old) { return "Hit an error while pushing: " + old; });
  EXPECT_EQ(wrapped.display(), "Hit an error while pushing: middle");
  EXPECT_EQ(wrapped.chain(), "Hit an error while pushing: middle: middle: root cause");
  EXPECT_EQ(short_msg(wrapped), "InternalServerError");
  EXPECT_EQ(http_status(wrapped), 500);
}

TEST(ErrorChain, CloneError) {
  const Error plain = Error("inner").context("outer");
  const Error plain_clone = clone_error(plain);
  EXPECT_EQ(plain_clone.display(), "outer: inner");
  EXPECT_EQ(plain_clone.layer_count(), 1u);
  EXPECT_EQ(plain.chain(), "outer: inner");

  Error with_md = Error(ErrorMetadata::forbidden("Unauthorized", std::string("not yours")))
                      .context("outer context");
  with_md.find<ErrorMetadata>()->source = "backend";
  const Error md_clone = clone_error(with_md);
  EXPECT_EQ(md_clone.layer_count(), 1u);
  EXPECT_EQ(md_clone.display(), "not yours");
  const ErrorMetadata* md = md_clone.find<ErrorMetadata>();
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->code, ErrorCode(Kind::Forbidden));
  EXPECT_EQ(md->short_msg, "Unauthorized");
  EXPECT_EQ(md->source, "backend");
  // The clone is independent of the original.
  with_md.find<ErrorMetadata>()->msg = ErrorText(std::string("changed"));
  EXPECT_EQ(md->msg, "not yours");
}

}  // namespace error_chain_test
}  // namespace
}  // namespace quorva::errors
