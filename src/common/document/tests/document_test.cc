#include "common/document/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/document/tests/test_util.h"
#include "errors/error_metadata.h"

namespace quorva::common::document {
namespace {
namespace document_test {

using namespace testing;  // NOLINT
using value::FieldPath;
using value::PendingFieldMap;
using value::PendingValue;
using value::QuorvaObject;
using value::QuorvaValue;

CreationTime ct(double ms) { return CreationTime::try_from(ms); }

// An object nested `depth` levels deep (a flat object is 1).
QuorvaObject nested(int depth) {
  QuorvaObject o = O({{"leaf", I(1)}});
  for (int i = 1; i < depth; ++i) o = O({{"n", QuorvaValue(o)}});
  return o;
}

// ---------------------------------------------------------------------------------------------
// CreationTime

TEST(CreationTime, FloatConversionChecks) {
  EXPECT_EQ(ct(0.0).value(), 0.0);
  EXPECT_EQ(ct(1700000000000.5).display(), "1700000000000.5");
  EXPECT_EQ(ct(1700000000000.0).debug_string(), "1700000000000.0");
  EXPECT_EQ(catch_error([] { ct(-0.0); }).message, "Condition failed: `!ts_ms.is_sign_negative()`");
  EXPECT_EQ(catch_error([] { ct(-1.0); }).message, "Condition failed: `!ts_ms.is_sign_negative()`");
  EXPECT_EQ(catch_error([] { ct(INFINITY); }).message, "Invalid creation time inf");
  EXPECT_EQ(catch_error([] { ct(NAN); }).message, "Invalid creation time NaN");
  EXPECT_FALSE(catch_error([] { ct(-INFINITY); }).tag.has_value());
}

TEST(CreationTime, FromTimestamp) {
  EXPECT_EQ(CreationTime::try_from(sync_types::Timestamp::from_u64(1'500'000)).value(), 1.5);
  EXPECT_EQ(
      CreationTime::try_from(sync_types::Timestamp::from_u64(1'700'000'000'000'000'123)).value(),
      1'700'000'000'000.000123);
  EXPECT_EQ(timestamp_to_ms(sync_types::Timestamp::max()), 9223372036854.775807);
}

TEST(CreationTime, IncrementStepsToTheNextDouble) {
  CreationTime t = ct(0.0);
  EXPECT_EQ(t.increment().value(), 0.0);
  EXPECT_EQ(t.value(), 5e-324);

  CreationTime u = ct(1700000000000.0);
  EXPECT_EQ(u.increment().value(), 1700000000000.0);
  EXPECT_EQ(u.value(), 1700000000000.000244140625);

  CreationTime top = ct(std::numeric_limits<double>::max());
  EXPECT_EQ(catch_error([&] { top.increment(); }).message, "Invalid creation time inf");
  EXPECT_EQ(top.value(), std::numeric_limits<double>::max());
}

TEST(CreationTime, PlainFloat) {
  EXPECT_EQ(plain_float(0.0), "0");
  EXPECT_EQ(plain_float(1e16), "10000000000000000");
  EXPECT_EQ(plain_float(0.1), "0.1");
  EXPECT_EQ(plain_float(-INFINITY), "-inf");
  EXPECT_EQ(plain_float(5e-324).size(), 326u);  // "0." + 323 zeros + "5"
}

// ---------------------------------------------------------------------------------------------
// ResolvedDocument::make and validate

TEST(ResolvedDocument, MakeInsertsSystemFields) {
  auto id = make_id();
  ResolvedDocument d = ResolvedDocument::make(id, ct(1000.5), O({{"a", I(1)}}));
  EXPECT_EQ(*d.value().get("_id"), id.to_value());
  EXPECT_EQ(*d.value().get("_creationTime"), F(1000.5));
  EXPECT_EQ(d.creation_time(), ct(1000.5));
  EXPECT_EQ(d.id(), id);
  EXPECT_TRUE(d.validate().empty());

  // Already right: kept as they are.
  ResolvedDocument same = ResolvedDocument::make(id, ct(1000.5), d.value());
  EXPECT_EQ(same, d);
}

TEST(ResolvedDocument, MakeRejectsMismatchedSystemFields) {
  auto id = make_id();
  auto other = make_id(7, 0x22);
  // A wrong `_id` fails before the creation time is looked at.
  Caught bad_id = catch_error([&] {
    ResolvedDocument::make(id, ct(5), O({{"_id", other.to_value()}, {"_creationTime", F(6)}}));
  });
  EXPECT_EQ(bad_id.tag, "InvalidIdError");
  EXPECT_EQ(bad_id.message, "Provided document ID " + id.to_value().display() +
                                " doesn't match '_id' field " + other.to_value().display());

  // The message shows the object with `_id` already set.
  QuorvaObject with_ct = O({{"_creationTime", F(6)}, {"x", I(1)}});
  Caught bad_ct = catch_error([&] { ResolvedDocument::make(id, ct(5), with_ct); });
  EXPECT_EQ(bad_ct.tag, "InvalidCreationTimeError");
  EXPECT_EQ(bad_ct.message,
            "Provided creation time 5 doesn't match '_creationTime' field in " +
                with_ct.insert(value::FieldName::from_str("_id"), id.to_value()).display());

  // An integer of the same number is not the float.
  EXPECT_EQ(catch_error([&] {
              ResolvedDocument::make(id, ct(5), O({{"_creationTime", I(5)}}));
            }).tag,
            "InvalidCreationTimeError");
}

TEST(ResolvedDocument, ValidationFindings) {
  auto id = make_id();
  struct Case {
    const char* name;
    double creation_time;
    QuorvaObject value;
    std::vector<std::string> findings;
  };
  std::vector<Case> cases = {
      {"nesting 16 is fine", 1, nested(16), {}},
      {"nesting 17",
       1,
       nested(17),
       {"Document is too nested (nested 17 levels deep > maximum nesting 16)"}},
      {"zero creation time",
       0.0,
       O({}),
       {"The '_creationTime' field should be a timestamp in milliseconds, is 0"}},
      {"largest creation time", 9007199254740991.0, O({}), {}},
      {"2^53",
       9007199254740992.0,
       O({}),
       {"The '_creationTime' field should be a timestamp in milliseconds, is 9007199254740992"}},
      {"reserved names in name order",
       1,
       O({{"_foo", I(1)}, {"_bar", I(2)}, {"ok", I(3)}}),
       {"Field '_bar' starts with an underscore, which is only allowed for system fields like "
        "'_id'",
        "Field '_foo' starts with an underscore, which is only allowed for system fields like "
        "'_id'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Caught caught = catch_error([&] { ResolvedDocument::make(id, ct(c.creation_time), c.value); });
    if (c.findings.empty()) {
      EXPECT_FALSE(caught.thrown) << caught.message;
      continue;
    }
    std::string joined;
    for (size_t i = 0; i < c.findings.size(); ++i) joined += (i ? "\n " : "") + c.findings[i];
    EXPECT_EQ(caught.tag, "InvalidDocumentError");
    QuorvaObject full =
        c.value.insert(value::FieldName::from_str("_id"), id.to_value())
            .insert(value::FieldName::from_str("_creationTime"), F(c.creation_time));
    EXPECT_EQ(caught.message,
              "Document(value: " + full.display() + ") isn't a valid document: " + joined);
  }
}

TEST(ResolvedDocument, ValidateIdAndCreationTimeFields) {
  // Documents rebuilt from storage are not validated, so broken ones can be looked at.
  auto id = make_id(7, 0x11);
  auto tablet = id.tablet_id;
  auto same_table = make_id(7, 0x22);
  auto other_table = make_id(8, 0x11);
  auto stored = [&](value::QuorvaValue id_field, QuorvaValue creation) {
    QuorvaObject o = O({{"_creationTime", creation}});
    return ResolvedDocument::from_packed(
        QuorvaValue(o.insert(value::FieldName::from_str("_id"), id_field)), id);
  };
  using K = DocumentValidationError::Kind;
  auto kinds = [](const ResolvedDocument& d) {
    std::vector<K> out;
    for (const auto& e : d.validate()) out.push_back(e.kind());
    return out;
  };
  EXPECT_EQ(kinds(stored(id.to_value(), F(1))), std::vector<K>{});
  EXPECT_EQ(kinds(stored(other_table.to_value(), F(1))), std::vector<K>{K::IdTableMismatch});
  EXPECT_EQ(kinds(stored(same_table.to_value(), F(1))), std::vector<K>{K::IdMismatch});
  EXPECT_EQ(stored(same_table.to_value(), F(1)).validate()[0].message(),
            "The document has id " + id.display() + ", but its '_id' field is " +
                same_table.to_value().display());
  EXPECT_EQ(kinds(stored(S("not an id"), F(1))), std::vector<K>{});
  EXPECT_EQ(kinds(stored(I(3), F(1))), std::vector<K>{K::IdNotAnId});
  EXPECT_EQ(stored(I(3), F(1)).validate()[0].message(), "The '_id' field 3 must be an Id");

  QuorvaObject no_fields = O({{"_creationTime", F(1)}});
  ResolvedDocument no_id = ResolvedDocument::from_packed(QuorvaValue(no_fields), id);
  EXPECT_EQ(kinds(no_id), std::vector<K>{K::IdMissing});
  EXPECT_EQ(no_id.validate()[0].message(), "The '_id' field is missing");
  (void)tablet;
}

TEST(ResolvedDocument, CheckUserSize) {
  auto id = make_id();
  ResolvedDocument base = ResolvedDocument::make(id, ct(1), O({{"a", S("")}}));
  uint64_t pad = MAX_USER_SIZE - base.size();
  ResolvedDocument exact = ResolvedDocument::make(id, ct(1), O({{"a", S(std::string(pad, 'x'))}}));
  ASSERT_EQ(exact.size(), MAX_USER_SIZE);
  EXPECT_FALSE(catch_error([&] { exact.check_user_size(); }).thrown);

  ResolvedDocument over =
      ResolvedDocument::make(id, ct(1), O({{"a", S(std::string(pad + 1, 'x'))}}));
  Caught c = catch_error([&] { over.check_user_size(); });
  EXPECT_EQ(c.tag, "ValueTooLargeError");
  EXPECT_EQ(c.message, "Value is too large (1.00 MiB > maximum size 1 MiB)");
}

TEST(ResolvedDocument, FromDatabase) {
  auto id = make_id();
  ResolvedDocument d = ResolvedDocument::make(id, ct(12.5), O({{"a", I(1)}}));
  value::TabletId tablet;
  tablet.bytes.fill(3);
  ResolvedDocument back = ResolvedDocument::from_database(tablet, QuorvaValue(d.value()));
  EXPECT_EQ(back.id().tablet_id, tablet);
  EXPECT_EQ(back.id().developer_id, id.developer_id);
  EXPECT_EQ(back.creation_time(), ct(12.5));
  EXPECT_EQ(back.value(), d.value());

  QuorvaObject int_id = O({{"_id", I(1)}, {"_creationTime", F(1)}});
  EXPECT_EQ(
      catch_error([&] { ResolvedDocument::from_database(tablet, QuorvaValue(int_id)); }).message,
      "Object " + int_id.display() + " missing _id field");
  QuorvaObject no_ct = O({{"_id", id.to_value()}});
  EXPECT_EQ(
      catch_error([&] { ResolvedDocument::from_database(tablet, QuorvaValue(no_ct)); }).message,
      "Object " + no_ct.display() + " missing _creationTime field");
  QuorvaObject int_ct = O({{"_id", id.to_value()}, {"_creationTime", I(1)}});
  EXPECT_EQ(
      catch_error([&] { ResolvedDocument::from_database(tablet, QuorvaValue(int_ct)); }).message,
      "Object " + int_ct.display() + " has invalid _creationTime field");
  QuorvaObject neg_ct = O({{"_id", id.to_value()}, {"_creationTime", F(-0.0)}});
  EXPECT_EQ(
      catch_error([&] { ResolvedDocument::from_database(tablet, QuorvaValue(neg_ct)); }).message,
      "Condition failed: `!ts_ms.is_sign_negative()`");
  EXPECT_EQ(catch_error([&] { ResolvedDocument::from_database(tablet, I(1)); }).message,
            "Value must be an Object");
  Caught bad_text = catch_error([&] {
    ResolvedDocument::from_database(tablet,
                                    QuorvaValue(O({{"_id", S("zzz")}, {"_creationTime", F(1)}})));
  });
  EXPECT_TRUE(bad_text.thrown);
  EXPECT_FALSE(bad_text.tag.has_value());
}

TEST(ResolvedDocument, TextForms) {
  ResolvedDocument d = ResolvedDocument::make(make_id(), ct(1), O({{"secret", S("pw")}}));
  EXPECT_EQ(d.display(), "Document(value: " + d.value().display() + ")");
  EXPECT_EQ(d.debug_string(), "Document(PII(value::object::QuorvaObject))");
  EXPECT_EQ(ID_FIELD_PATH().to_string(), "_id");
  EXPECT_EQ(CREATION_TIME_FIELD_PATH().to_string(), "_creationTime");
}

// ---------------------------------------------------------------------------------------------
// PackedDocument

TEST(PackedDocument, PackUnpackAndCreationTime) {
  ResolvedDocument d = ResolvedDocument::make(
      make_id(), ct(77.25),
      O({{"a", A({I(1), F(0.1), S("x")})}, {"b", QuorvaValue(O({{"c", S("")}}))}}));
  PackedDocument p = PackedDocument::pack(d);
  EXPECT_EQ(p.size(), d.size());
  EXPECT_EQ(p.id(), d.id());
  EXPECT_EQ(p.creation_time(), ct(77.25));
  EXPECT_EQ(p.unpack(), d);
  PackedDocument copy = p;
  EXPECT_TRUE(copy.value().buffer().shares_storage_with(p.value().buffer()));
  PackedDocument shrunk = std::move(copy).shrink();
  EXPECT_EQ(shrunk.unpack(), d);
}

TEST(PackedDocument, IndexKeysAgreeWithTheResolvedForm) {
  ResolvedDocument d = ResolvedDocument::make(
      make_id(), ct(1),
      O({{"a", I(0)},
         {"s", S(std::string("nul\0in", 6))},
         {"f", F(-0.0)},
         {"n", QuorvaValue(O({{"deep", A({I(5), QuorvaValue::null()})}, {"", I(1)}}))},
         {"bytes", QuorvaValue::bytes({0, 255, 0})},
         {"u", S("\xC3\xA9\xF0\x9F\x98\x80")},
         {"nan", F(NAN)}}));
  PackedDocument p = PackedDocument::pack(d);
  std::vector<std::vector<FieldPath>> field_lists = {
      {},
      {FieldPath::from_str("a")},
      {FieldPath::from_str("missing")},
      {FieldPath::from_str("n.deep"), FieldPath::from_str("a.b"), FieldPath::from_str("n")},
      // Paths never enter arrays, and a path through a scalar leads nowhere.
      {FieldPath::from_str("n.deep.x"), FieldPath::from_str("s.x"),
       FieldPath::from_str("missing.x")},
      {FieldPath::from_str("s"), FieldPath::from_str("f"), FieldPath::from_str("bytes"),
       FieldPath::from_str("_id"), FieldPath::from_str("_creationTime"), FieldPath::from_str("u"),
       FieldPath::from_str("nan")},
  };
  value::SortKeyBuffer reused = {9, 9, 9};  // emptied first
  for (const auto& fields : field_lists) {
    SCOPED_TRACE(value::display_field_paths(fields));
    index::IndexKeyBytes expected = d.index_key(fields).to_bytes();
    p.index_key(fields, reused);
    EXPECT_EQ(reused, expected.bytes());
    EXPECT_EQ(p.index_key_bytes(fields), expected);
  }
  // A missing field is the lone byte 01, followed directly by the id's string key.
  std::vector<FieldPath> missing = {FieldPath::from_str("missing")};
  value::SortKeyBuffer key = p.index_key_owned(missing);
  ASSERT_GE(key.size(), 2u);
  EXPECT_EQ(key[0], 0x01);
  EXPECT_EQ(key[1], 0x10);
  index::IndexKey owned = d.index_key(missing);
  EXPECT_EQ(owned.values().size(), 2u);
  EXPECT_FALSE(owned.values()[0].has_value());
  EXPECT_EQ(owned.values()[1], d.id().to_value());
}

// Random documents over a small name pool, so that random paths often hit, sometimes stop at a
// scalar or an array, and sometimes miss: both forms must give the same bytes every time.
class RandomDocs {
 public:
  explicit RandomDocs(uint64_t seed) : rng_(seed) {}

  QuorvaValue value(int depth) {
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return QuorvaValue::null();
      case 1:
        return I(static_cast<int64_t>(rng_()) >> pick(64));
      case 2: {
        uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return F(pick(2) ? d : static_cast<double>(pick(1000)) / 7.0);
      }
      case 3:
        return QuorvaValue::boolean(pick(2) == 1);
      case 4: {
        std::string text;
        static constexpr std::string_view kPieces[] = {"a", std::string_view("\0", 1), "\xC3\xA9",
                                                       "z", "\xF0\x9F\x98\x80"};
        for (size_t n = pick(6); n > 0; --n) text += kPieces[pick(5)];
        return S(text);
      }
      case 5: {
        std::vector<uint8_t> b(pick(5));
        for (auto& x : b) x = static_cast<uint8_t>(pick(3) == 0 ? 0 : rng_());
        return QuorvaValue::bytes(std::move(b));
      }
      case 6:
        return I(0);
      case 7: {
        std::vector<QuorvaValue> e(pick(4));
        for (auto& x : e) x = value(depth - 1);
        return A(std::move(e));
      }
      default:
        return QuorvaValue(object(depth - 1));
    }
  }
  QuorvaObject object(int depth) {
    value::FieldMap m;
    for (size_t n = pick(5); n > 0; --n)
      m.insert_or_assign(value::FieldName::from_str(name()), value(depth));
    return QuorvaObject::try_from(std::move(m));
  }
  FieldPath path() {
    std::string p = name();
    for (size_t n = pick(3); n > 0; --n) p += "." + name();
    return FieldPath::from_str(p);
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string name() { return std::string(1, static_cast<char>('a' + pick(4))); }
  std::mt19937_64 rng_;
};

TEST(PackedDocument, RandomDocumentsGiveEqualKeys) {
  RandomDocs gen(20261217);
  for (int i = 0; i < 300; ++i) {
    ResolvedDocument d =
        ResolvedDocument::make(make_id(7, static_cast<uint8_t>(i)), ct(1 + i), gen.object(3));
    PackedDocument p = PackedDocument::pack(d);
    std::vector<FieldPath> fields;
    for (int n = i % 4; n > 0; --n) fields.push_back(gen.path());
    ASSERT_EQ(p.index_key_bytes(fields), d.index_key(fields).to_bytes())
        << d.display() << " at " << value::display_field_paths(fields);
  }
}

// ---------------------------------------------------------------------------------------------
// PendingDocument

PendingValue pending_object(std::vector<std::pair<std::string_view, PendingValue>> fields) {
  PendingFieldMap m;
  for (auto& [k, v] : fields) m.insert_or_assign(value::FieldName::from_str(k), std::move(v));
  return PendingValue::object(std::move(m));
}

TEST(PendingDocument, MakeNeedsAnObject) {
  auto id = make_id();
  for (PendingValue v : {PendingValue(A({I(1)})), PendingValue::placeholder(),
                         PendingValue::array({PendingValue::placeholder()}), PendingValue(I(1))}) {
    Caught c = catch_error([&] { PendingDocument::make(id, ct(1), v); });
    EXPECT_EQ(c.tag, "InvalidDocumentError");
    EXPECT_EQ(c.message, "Documents must be objects");
  }
}

TEST(PendingDocument, PendingObjectsGetSystemFields) {
  auto id = make_id();
  PendingValue v =
      pending_object({{"ts", PendingValue::placeholder()}, {"_creationTime", PendingValue(F(3))}});
  PendingDocument d = PendingDocument::make(id, ct(3), v);
  EXPECT_FALSE(d.is_resolved());
  EXPECT_EQ(d.id(), id);
  EXPECT_EQ(d.creation_time(), ct(3));
  EXPECT_EQ(d.to_uncommitted_internal_json(),
            R"({"_creationTime":3.0,"_id":")" + id.display() + R"(","ts":{"$commitTs":null}})");

  Caught other_ct = catch_error([&] { PendingDocument::make(id, ct(4), v); });
  EXPECT_EQ(other_ct.tag, "InvalidDocumentError");
  EXPECT_EQ(other_ct.message, "Document's _creationTime field doesn't match");
  Caught other_id = catch_error([&] {
    PendingDocument::make(id, ct(3),
                          pending_object({{"t", PendingValue::placeholder()},
                                          {"_id", PendingValue(make_id(7, 0x22).to_value())}}));
  });
  EXPECT_EQ(other_id.message, "Document's _id field doesn't match");
}

TEST(PendingDocument, ResolvingFillsTheCommitTimestamp) {
  auto id = make_id();
  PendingValue v = pending_object(
      {{"a", I(1)}, {"inner", pending_object({{"ts", PendingValue::placeholder()}})}});
  PendingDocument d = PendingDocument::make(id, ct(3), v);
  auto [size, nesting] = d.size_and_nesting();
  EXPECT_EQ(nesting, 2u);

  DocumentRef max = d.to_document_with_max_commit_ts();
  EXPECT_FALSE(max.is_borrowed());
  EXPECT_EQ(*max->value().get_path(FieldPath::from_str("inner.ts")), I(9223372036854775807));
  EXPECT_EQ(max->size(), size);

  ResolvedDocument at = PendingDocument(d).resolve(sync_types::Timestamp::from_u64(42));
  EXPECT_EQ(*at.value().get_path(FieldPath::from_str("inner.ts")), I(42));
  EXPECT_EQ(at.creation_time(), ct(3));

  Caught c = catch_error([&] { PendingDocument(d).into_resolved(); });
  EXPECT_EQ(c.message, "Document contains an unresolved commit timestamp");
  EXPECT_FALSE(c.tag.has_value());

  // Validation runs when the document is resolved.
  PendingDocument reserved =
      PendingDocument::make(id, ct(3), pending_object({{"_hidden", PendingValue::placeholder()}}));
  EXPECT_EQ(catch_error([&] {
              PendingDocument(reserved).resolve(sync_types::Timestamp::from_u64(1));
            }).tag,
            "InvalidDocumentError");
}

TEST(PendingDocument, ConcreteObjectsAreResolvedAtOnce) {
  auto id = make_id();
  PendingDocument d = PendingDocument::make(id, ct(3), PendingValue(QuorvaValue(O({{"a", I(1)}}))));
  ASSERT_TRUE(d.is_resolved());
  DocumentRef lent = d.to_document_with_max_commit_ts();
  EXPECT_TRUE(lent.is_borrowed());
  EXPECT_EQ(&lent.get(), d.as_resolved());
  EXPECT_EQ(d.to_uncommitted_internal_json(), value::json_serialize(d.as_resolved()->value()));
  EXPECT_EQ(d.size_and_nesting(), std::make_pair(d.as_resolved()->size(), uint64_t{1}));
  EXPECT_EQ(PendingDocument(d).resolve(sync_types::Timestamp::from_u64(9)), *d.as_resolved());
  EXPECT_EQ(PendingDocument(d).into_resolved(), *d.as_resolved());
  // Concrete objects get every check of ResolvedDocument::make.
  EXPECT_EQ(catch_error([&] {
              PendingDocument::make(id, ct(3), PendingValue(QuorvaValue(O({{"_x", I(1)}}))));
            }).tag,
            "InvalidDocumentError");
}

TEST(PendingDocument, Equality) {
  auto id = make_id();
  PendingValue pending = pending_object({{"ts", PendingValue::placeholder()}});
  PendingDocument a = PendingDocument::make(id, ct(1), pending);
  EXPECT_EQ(a, PendingDocument::make(id, ct(1), pending));
  EXPECT_FALSE(a == PendingDocument::make(id, ct(2), pending));
  EXPECT_FALSE(a == PendingDocument::make(make_id(7, 0x22), ct(1), pending));
  // Object form and pending form are never equal, even for the same content.
  PendingDocument resolved =
      PendingDocument::make(id, ct(1), PendingValue(QuorvaValue(O({{"ts", I(5)}}))));
  PendingDocument still_pending = PendingDocument::make(id, ct(1), pending);
  EXPECT_FALSE(resolved == still_pending);
}

TEST(PendingDocumentUpdate, ResolveAndSize) {
  auto id = make_id();
  ResolvedDocument old_doc = ResolvedDocument::make(id, ct(1), O({{"v", I(0)}}));
  PendingDocumentUpdate update{
      id, std::make_pair(old_doc, sync_types::Timestamp::from_u64(10)),
      PendingDocument::make(id, ct(1), pending_object({{"v", PendingValue::placeholder()}}))};
  EXPECT_TRUE(update.new_document_size_and_nesting().has_value());
  EXPECT_EQ(*(*update.new_document_with_max_commit_ts())->value().get("v"), I(9223372036854775807));
  DocumentUpdateWithPrevTs done = std::move(update).resolve(sync_types::Timestamp::from_u64(20));
  EXPECT_EQ(done.id, id);
  EXPECT_EQ(done.old_document->first, old_doc);
  EXPECT_EQ(done.old_document->second, sync_types::Timestamp::from_u64(10));
  EXPECT_EQ(*done.new_document->value().get("v"), I(20));

  PendingDocumentUpdate del{id, std::make_pair(old_doc, sync_types::Timestamp::from_u64(10)),
                            std::nullopt};
  EXPECT_FALSE(del.new_document_with_max_commit_ts().has_value());
  EXPECT_FALSE(del.new_document_size_and_nesting().has_value());
  EXPECT_FALSE(
      std::move(del).resolve(sync_types::Timestamp::from_u64(20)).new_document.has_value());
}

TEST(CommitOrder, ClassThenTabletThenInternalIdStable) {
  // (class, tablet fill, internal fill, tag)
  struct U {
    uint64_t cls;
    uint8_t tablet;
    uint8_t internal;
    int64_t tag;
  };
  std::vector<U> input = {{1, 0x05, 0x01, 0}, {0, 0x80, 0x01, 1}, {0, 0x05, 0x90, 2},
                          {0, 0x05, 0x02, 3}, {0, 0x05, 0x02, 4}, {1, 0x01, 0x01, 5}};
  std::vector<DocumentUpdateWithPrevTs> updates;
  std::vector<uint64_t> classes;
  for (const U& u : input) {
    auto id = make_id(7, u.internal, u.tablet);
    updates.push_back(
        {id, std::nullopt, ResolvedDocument::make(id, ct(1), O({{"tag", I(u.tag)}}))});
  }
  sort_for_commit(updates, [&](const DocumentUpdateWithPrevTs& u) {
    int64_t tag = *u.new_document->value().get("tag")->as_int64();
    return input[static_cast<size_t>(tag)].cls;
  });
  std::vector<int64_t> order;
  for (const auto& u : updates) order.push_back(*u.new_document->value().get("tag")->as_int64());
  // 0x90 > 0x80 as unsigned bytes; equal keys (3, 4) keep their order.
  EXPECT_EQ(order, (std::vector<int64_t>{3, 4, 2, 1, 5, 0}));
}

}  // namespace document_test
}  // namespace
}  // namespace quorva::common::document
