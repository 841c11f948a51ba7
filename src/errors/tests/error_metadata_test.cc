#include "errors/error_metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorva::errors {
namespace {
namespace error_metadata_test {

using Kind = ErrorCode::Kind;

TEST(ErrorCode, FromHttpStatusCode) {
  struct Case {
    uint16_t status;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {401, Kind::Unauthenticated}, {403, Kind::Forbidden},
      {404, Kind::NotFound},        {421, Kind::MisdirectedRequest},
      {425, Kind::TooEarly},        {429, Kind::RateLimited},
      {400, Kind::BadRequest},      {408, Kind::BadRequest},
      {409, Kind::BadRequest},      {499, Kind::BadRequest},
      {500, Kind::Overloaded},      {503, Kind::Overloaded},
      {599, Kind::Overloaded},      {200, std::nullopt},
      {302, std::nullopt},          {399, std::nullopt},
      {600, std::nullopt},          {0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto code = ErrorCode::from_http_status_code(c.status);
    ASSERT_EQ(code.has_value(), c.kind.has_value());
    auto md = ErrorMetadata::from_http_status_code(c.status, "Tag", std::string("message"));
    ASSERT_EQ(md.has_value(), c.kind.has_value());
    if (!c.kind) continue;
    EXPECT_EQ(code->kind(), *c.kind);
    EXPECT_EQ(md->code, ErrorCode(*c.kind));
    EXPECT_EQ(md->short_msg, "Tag");
    EXPECT_EQ(md->msg, "message");
    EXPECT_FALSE(md->source.has_value());
  }
}

TEST(ErrorCode, EqualityAndDebugForm) {
  OccDetails a{"messages", "doc1", "writer", std::nullopt, false, WriteTimestamp{42}};
  OccDetails system = a;
  system.is_system = true;
  OccDetails other_ts = a;
  other_ts.write_ts = WriteTimestamp{43};
  OccDetails no_ts = a;
  no_ts.write_ts = std::nullopt;

  EXPECT_EQ(ErrorCode(a), ErrorCode(OccDetails(a)));
  EXPECT_NE(ErrorCode(a), ErrorCode(system));
  EXPECT_NE(ErrorCode(a), ErrorCode(other_ts));
  EXPECT_NE(ErrorCode(a), ErrorCode(no_ts));
  EXPECT_EQ(ErrorCode(Kind::NotFound), ErrorCode(Kind::NotFound));
  EXPECT_NE(ErrorCode(Kind::NotFound), ErrorCode(Kind::Forbidden));

  EXPECT_EQ(ErrorCode(Kind::FeatureTemporarilyUnavailable).debug_string(),
            "FeatureTemporarilyUnavailable");
  EXPECT_EQ(ErrorCode(a).debug_string(),
            "OCC { table_name: \"messages\", document_id: \"doc1\", write_source: \"writer\", "
            "component_path: null, is_system: false, write_ts: 42 }");
}

TEST(ErrorMetadata, DisplayIsTheMessageAndCopiesKeepTheirTexts) {
  auto md = ErrorMetadata::bad_request("BadJsonBody", std::string("body was not JSON"));
  md.source = "backend";
  EXPECT_EQ(md.display(), "body was not JSON");
  EXPECT_EQ(md.debug_string(),
            "ErrorMetadata { code: BadRequest, short_msg: \"BadJsonBody\", msg: \"body was not "
            "JSON\", source: \"backend\" }");

  ErrorMetadata copy = md;
  EXPECT_TRUE(copy.short_msg.is_static());
  EXPECT_FALSE(copy.msg.is_static());
  md.msg = ErrorText(std::string("changed"));
  EXPECT_EQ(copy.msg, "body was not JSON");
  EXPECT_EQ(copy.source, "backend");

  EXPECT_TRUE(ErrorMetadata::unauthenticated("InvalidAuthHeader", "m").is_unauthenticated());
  EXPECT_FALSE(ErrorMetadata::unauthenticated("InvalidAuthHeader", "m").is_auth_update_failed());
  EXPECT_TRUE(ErrorMetadata::auth_update_failed("InvalidAuthHeader", "m").is_auth_update_failed());
}

TEST(ErrorMetadata, InternalConstructorsUseTheGenericTexts) {
  for (const ErrorMetadata& md :
       {ErrorMetadata::out_of_retention(), ErrorMetadata::operational_internal_server_error()}) {
    EXPECT_EQ(md.short_msg, "InternalServerError");
    EXPECT_EQ(md.msg, "Your request couldn't be completed. Try again later.");
  }
  EXPECT_EQ(ErrorMetadata::out_of_retention().code, ErrorCode(Kind::OutOfRetention));
}

TEST(ErrorMetadata, UserOccMessageAndCode) {
  OccInfo info{"messages", "doc1", "a mutation", "comp", 7};
  auto md = ErrorMetadata::user_occ(info, std::string("Another call to foo changed doc1"),
                                    WriteTimestamp{99});
  EXPECT_EQ(md.msg,
            "Documents read from or written to the \"messages\" table changed while this mutation "
            "was being run and on every subsequent retry. Another call to foo changed doc1. ");
  EXPECT_EQ(md.short_msg, "OptimisticConcurrencyControlFailure");
  EXPECT_EQ(md.code, ErrorCode(OccDetails{"messages", "doc1", "a mutation", "comp", false,
                                          WriteTimestamp{99}}));
  EXPECT_FALSE(md.source.has_value());

  OccInfo no_table{std::nullopt, "doc1", std::nullopt, std::nullopt, std::nullopt};
  for (const auto& occ : {std::optional<OccInfo>(no_table), std::optional<OccInfo>()}) {
    auto plain = ErrorMetadata::user_occ(occ, std::nullopt, std::nullopt);
    EXPECT_EQ(plain.msg,
              "Documents read from or written to some table changed while this mutation was being "
              "run and on every subsequent retry. ");
  }

  auto sys =
      ErrorMetadata::system_occ(std::string("index worker"), WriteTimestamp{5}, "system conflict");
  EXPECT_EQ(sys.code, ErrorCode(OccDetails{std::nullopt, std::nullopt, "index worker", std::nullopt,
                                           true, WriteTimestamp{5}}));
  EXPECT_EQ(sys.short_msg, "OptimisticConcurrencyControlFailure");
  EXPECT_EQ(sys.msg, "system conflict");
}

TEST(ErrorMetadata, CloseFrameReasonIsTheTagCutTo123Bytes) {
  EXPECT_EQ(ErrorMetadata::bad_request("BadJsonBody", "m").close_frame(), std::nullopt);
  EXPECT_EQ(ErrorMetadata::operational_internal_server_error().close_frame(),
            (CloseFrame{1011, "InternalServerError"}));
  EXPECT_EQ(ErrorMetadata::rate_limited("TooManyWrites", "m").close_frame(),
            (CloseFrame{1013, "TooManyWrites"}));

  auto long_tag = ErrorMetadata::forbidden(std::string(200, 'x'), "m").close_frame();
  ASSERT_TRUE(long_tag.has_value());
  EXPECT_EQ(long_tag->reason, std::string(123, 'x'));

  // "é" is two bytes; one straddling the cut is dropped whole.
  std::string straddling = std::string(122, 'a') + "\xC3\xA9" + "tail";
  auto cut = ErrorMetadata::forbidden(straddling, "m").close_frame();
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->reason, std::string(122, 'a'));
}

TEST(ErrorMetadata, ShouldReportToErrorTracker) {
  struct Case {
    ErrorMetadata md;
    std::optional<TrackerReport> want;
  };
  const auto info = [](std::optional<double> r) { return TrackerReport{TrackerLevel::info, r}; };
  const auto warn = [](std::optional<double> r) { return TrackerReport{TrackerLevel::warning, r}; };
  const std::optional<double> always;
  const Case cases[] = {
      {ErrorMetadata::operational_internal_server_error(), warn(0.1)},
      {ErrorMetadata::forbidden("OperationNotPermitted", "m"), info(0.01)},
      {ErrorMetadata::forbidden("Unauthorized", "m"), info(0.001)},
      {ErrorMetadata::forbidden("BadDeployKey", "m"), info(always)},
      {ErrorMetadata::bad_request("InvalidConnectionHeader", "m"), info(0.001)},
      {ErrorMetadata::bad_request("WSMessageInvalidJson", "m"), info(0.001)},
      {ErrorMetadata::bad_request("BackendIsNotRunning", "m"), std::nullopt},
      {ErrorMetadata::bad_request("BadJsonBody", "m"), info(always)},
      {ErrorMetadata::conflict("LogStreamAlreadyExists", "m"), info(always)},
      {ErrorMetadata::unauthenticated("InvalidAuthHeader", "m"), info(0.001)},
      {ErrorMetadata::auth_update_failed("InvalidAuthHeader", "m"), info(0.001)},
      {ErrorMetadata::not_found("FileNotFound", "m"), info(0.001)},
      {ErrorMetadata::client_disconnect("ClientDisconnected", "Client disconnected"), std::nullopt},
      {ErrorMetadata::rate_limited("TooManyWrites", "m"), info(0.001)},
      {ErrorMetadata::overloaded("CommitterFullError", "m"), warn(0.001)},
      {ErrorMetadata::overloaded("SubscriptionsWorkerFullError", "m"), warn(0.1)},
      {ErrorMetadata::feature_temporarily_unavailable("SearchIndexesUnavailable", "m"), warn(0.1)},
      {ErrorMetadata::rejected_before_execution("Rejected", "m"), warn(0.01)},
      {ErrorMetadata::system_occ(std::nullopt, std::nullopt, "m"), warn(0.01)},
      {ErrorMetadata::user_occ(std::nullopt, std::nullopt, std::nullopt), warn(0.001)},
      {ErrorMetadata::pagination_limit("TooManyReads", "m"), info(0.001)},
      {ErrorMetadata::out_of_retention(), warn(0.1)},
      {ErrorMetadata::misdirected_request("Misdirected", "m"), info(always)},
      {ErrorMetadata::too_early("TooEarly", "m"), info(always)},
      // An empty tag is never reported, whatever the code.
      {ErrorMetadata(Kind::OperationalInternalServerError, "", "m"), std::nullopt},
      {ErrorMetadata::bad_request("", "m"), std::nullopt},
      // Tags compare byte for byte.
      {ErrorMetadata::forbidden("unauthorized", "m"), info(always)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.md.debug_string());
    EXPECT_EQ(c.md.should_report_to_error_tracker(), c.want);
  }
}

}  // namespace error_metadata_test
}  // namespace
}  // namespace quorva::errors
