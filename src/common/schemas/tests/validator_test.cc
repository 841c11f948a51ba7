// Validator text form, equality, and value checks with their messages and paths.
#include "common/schemas/validator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>

#include "common/schemas/validation_error.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"

// Counts heap allocations made while `g_counting` is set, to hold the check's success path to
// zero allocations.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
}  // namespace

// GCC pairs the inlined delete with the library's new and warns; both here use malloc/free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace quorva::common::schemas {
namespace {
namespace validator_test {

using value::QuorvaValue;
using V = Validator;

value::IdentifierFieldName F(std::string_view s) { return value::IdentifierFieldName::from_str(s); }
value::TableName T(std::string_view s) { return value::TableName::from_str(s); }

V obj(std::vector<std::pair<std::string, FieldValidator>> fields) {
  ObjectValidator::Map m;
  for (auto& [n, f] : fields) m.emplace(F(n), std::move(f));
  return V::object(ObjectValidator(std::move(m)));
}
FieldValidator req(V v) { return FieldValidator::required(std::move(v)); }
FieldValidator opt(V v) { return FieldValidator::optional_of(std::move(v)); }
V lit(double f) { return V::literal(LiteralValidator::float64(f)); }
V lit_i(int64_t i) { return V::literal(LiteralValidator::int64(i)); }
V lit_s(std::string_view s) {
  return V::literal(LiteralValidator::string(value::QuorvaString::try_from(s)));
}
V uni(std::vector<V> m) { return V::union_of(std::move(m)); }

QuorvaValue S(std::string_view s) { return QuorvaValue::string(s); }
QuorvaValue O(std::vector<std::pair<std::string, QuorvaValue>> fields) {
  value::FieldMap m;
  for (auto& [n, v] : fields) m.emplace(value::FieldName::from_str(n), std::move(v));
  return QuorvaValue::object(std::move(m));
}
QuorvaValue A(std::vector<QuorvaValue> e) { return value::QuorvaArray::try_from(std::move(e)); }

TEST(ValidatorText, Forms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    V v;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({obj({{"name", req(V::string())}, {"age", opt(V::int64())}}),
                   "v.object({age: v.optional(v.int64()), name: v.string()})"});
  cases.push_back({V::record(V::string(), V::array(V::float64())),
                   "v.record(v.string(), v.array(v.float64()))"});
  cases.push_back({uni({lit_s("a"), lit(1.5)}), "v.union(v.literal(\"a\"), v.literal(1.5))"});
  cases.push_back({obj({}), "v.object({})"});
  cases.push_back({uni({}), "v.union()"});
  cases.push_back({uni({V::null()}), "v.union(v.null())"});
  cases.push_back({lit_i(5), "v.literal(<bigint>)"});
  cases.push_back({lit(nan), "v.literal(<number>)"});
  cases.push_back({lit(-inf), "v.literal(<number>)"});
  cases.push_back({lit(2), "v.literal(2.0)"});
  cases.push_back({lit(-0.0), "v.literal(-0.0)"});
  cases.push_back({lit_s("a\"b\\\n"), "v.literal(\"a\\\"b\\\\\\n\")"});
  cases.push_back({V::literal(LiteralValidator::boolean(true)), "v.literal(true)"});
  cases.push_back({V::record(V::string(), obj({{"x", opt(V::null())}})),
                   "v.record(v.string(), v.object({x: v.optional(v.null())}))"});
  cases.push_back({V::id(T("users")), "v.id(\"users\")"});
  cases.push_back({uni({V::commit_ts(), V::boolean(), V::bytes(), V::any()}),
                   "v.union(v.commitTs(), v.boolean(), v.bytes(), v.any())"});
  // Fields in byte order: "B" < "_" < "a".
  cases.push_back({obj({{"a", req(V::null())}, {"_x", req(V::null())}, {"B", req(V::null())}}),
                   "v.object({B: v.null(), _x: v.null(), a: v.null()})"});
  for (const Case& c : cases) EXPECT_EQ(c.v.display(), c.text);
}

TEST(ValidatorEquality, Rules) {
  EXPECT_NE(V::float64(), V::int64());
  EXPECT_NE(V::int64(), V::commit_ts());
  EXPECT_NE(obj({{"a", req(V::string())}}), obj({{"a", opt(V::string())}}));
  EXPECT_NE(lit(0.0), lit(-0.0));
  V nan = lit(std::numeric_limits<double>::quiet_NaN());
  V copy = nan;
  EXPECT_EQ(copy, nan);
  EXPECT_NE(lit_i(1), lit(1.0));
  EXPECT_NE(uni({V::null(), V::string()}), uni({V::string(), V::null()}));
  EXPECT_EQ(V::record(V::string(), V::id(T("a"))), V::record(V::string(), V::id(T("a"))));
  EXPECT_NE(V::id(T("a")), V::id(T("b")));
  // A copy is deep: changing it leaves the original alone.
  V o = obj({{"a", req(V::string())}});
  V o2 = o;
  o2.object_mut().fields_mut().clear();
  EXPECT_EQ(o.display(), "v.object({a: v.string()})");
}

TEST(ValidatorEquality, DocumentSchemaToValidator) {
  EXPECT_EQ(to_validator(std::nullopt), V::any());
  EXPECT_EQ(to_validator(DocumentSchema::any()), V::any());
  ObjectValidator::Map m;
  m.emplace(F("a"), req(V::null()));
  std::vector<ObjectValidator> one{ObjectValidator(std::move(m))};
  EXPECT_EQ(to_validator(DocumentSchema::union_of(one)).display(),
            "v.union(v.object({a: v.null()}))");
  EXPECT_EQ(to_validator(DocumentSchema::union_of({})).display(), "v.union()");
}

// ---------------------------------------------------------------------------------------------
// Checks

class CheckTest : public ::testing::Test {
 protected:
  CheckTest() {
    value::TableMapping m;
    m.insert(tablet(1), value::TableNamespace::global(), num(1), T("users"));
    m.insert(tablet(2), value::TableNamespace::global(), num(2), T("messages"));
    m.insert(tablet(3), value::TableNamespace::global(), num(3), T("_scheduled_jobs"));
    m.insert(tablet(4), value::TableNamespace::global(), num(4), T("_other"));
    mapping_.emplace(m.namespace_view(value::TableNamespace::global()));
    virtual_.add_table(T("_scheduled_jobs"),
                       virtual_system_mapping::AssociatedVirtualTable::primary(
                           {}, T("_scheduled_functions"), nullptr));
  }
  static value::TabletId tablet(uint8_t n) {
    std::array<uint8_t, 16> b{};
    b[0] = n;
    return value::TabletId{b};
  }
  static value::TableNumber num(uint32_t n) { return value::TableNumber::try_from(n); }
  static std::string id_text(uint32_t table, uint8_t seed = 7) {
    std::array<uint8_t, 16> b{};
    b.fill(seed);
    return value::DeveloperDocumentId(num(table), value::InternalId(b)).encode();
  }

  std::optional<ValidationError> check(const V& v, const QuorvaValue& x) {
    return v.check_value(x, *mapping_, virtual_);
  }
  std::string message(const V& v, const QuorvaValue& x) {
    auto e = check(v, x);
    return e ? e->display() : "<ok>";
  }

  std::optional<value::NamespacedTableMapping> mapping_;
  virtual_system_mapping::VirtualSystemMapping virtual_;
};

TEST_F(CheckTest, ScalarKinds) {
  struct Case {
    V v;
    QuorvaValue x;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({V::float64(), QuorvaValue::int64(5), false});
  cases.push_back({V::int64(), QuorvaValue::float64(5.0), false});
  cases.push_back({V::commit_ts(), QuorvaValue::float64(5.0), false});
  cases.push_back({V::int64(), QuorvaValue::int64(5), true});
  cases.push_back({V::commit_ts(), QuorvaValue::int64(5), true});
  cases.push_back({V::null(), QuorvaValue::null(), true});
  cases.push_back({V::bytes(), S("x"), false});
  cases.push_back({V::any(), O({{"a", A({})}}), true});
  cases.push_back({uni({}), QuorvaValue::null(), false});
  cases.push_back({lit(std::numeric_limits<double>::quiet_NaN()),
                   QuorvaValue::float64(std::numeric_limits<double>::quiet_NaN()), true});
  cases.push_back({obj({{"a", opt(V::string())}}), O({}), true});
  cases.push_back({obj({{"a", opt(V::string())}}), O({{"a", QuorvaValue::null()}}), false});
  cases.push_back({V::record(V::string(), V::int64()), O({}), true});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(!check(cases[i].v, cases[i].x).has_value(), cases[i].ok) << i;
  }
  EXPECT_EQ(message(V::float64(), QuorvaValue::int64(5)),
            "Value does not match validator.\n\nValue: 5\nValidator: v.float64()");
}

TEST_F(CheckTest, Literals) {
  EXPECT_EQ(message(lit(1.0), QuorvaValue::int64(1)),
            "`1` does not match literal validator `v.literal(1.0)`.");
  auto e = check(lit(0.0), QuorvaValue::float64(-0.0));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->as<LiteralValuesDoNotMatch>());
  // An object against a literal is a literal mismatch too, not NoMatch.
  e = check(lit_s("a"), O({}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->as<LiteralValuesDoNotMatch>());
  EXPECT_FALSE(check(lit_i(1), QuorvaValue::int64(1)));
  // NaNs match only with the same bits.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(check(lit(nan), QuorvaValue::float64(nan)));
  EXPECT_TRUE(check(lit(nan), QuorvaValue::float64(-nan)));
}

TEST_F(CheckTest, UnionsOfOneAndTwo) {
  // One member: its own error comes out, also through nested unions of one.
  auto e = check(uni({uni({V::string()})}), QuorvaValue::int64(5));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->as<NoMatch>());
  EXPECT_EQ(e->as<NoMatch>()->validator, V::string());
  e = check(uni({obj({{"a", req(V::null())}})}), O({}));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->as<MissingRequiredField>());
  // Two members: NoMatch with the whole union, and no path of its own.
  V two = uni({V::string(), V::int64()});
  e = check(two, QuorvaValue::boolean(true));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->as<NoMatch>());
  EXPECT_EQ(e->as<NoMatch>()->validator, two);
  EXPECT_EQ(message(obj({{"u", req(two)}}), O({{"u", QuorvaValue::null()}})),
            "Value does not match validator.\nPath: .u\nValue: null\n"
            "Validator: v.union(v.string(), v.int64())");
}

TEST_F(CheckTest, Paths) {
  V v = obj({{"a", req(V::array(obj({{"b", req(V::int64())}})))}});
  QuorvaValue x = O({{"a", A({O({{"b", QuorvaValue::int64(1)}}), O({{"b", S("x")}})})}});
  auto e = check(v, x);
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->as<NoMatch>());
  EXPECT_EQ(e->context().reversed_path, (std::vector<std::string>{".b", "[1]", ".a"}));
  EXPECT_EQ(e->display(),
            "Value does not match validator.\nPath: .a[1].b\nValue: \"x\"\nValidator: v.int64()");
  // Through a union of one and a union of two the path is the same.
  V in_union = obj({{"a", req(uni({V::array(uni({obj({{"b", req(V::int64())}}), V::null()}))}))}});
  e = check(in_union, x);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->context().display(), "Path: .a[1]");

  V rec = V::record(V::id(T("users")), V::int64());
  EXPECT_EQ(check(rec, O({{"k", QuorvaValue::int64(1)}}))->context().display(), "Path: .keys()");
  EXPECT_EQ(check(V::record(V::string(), V::int64()), O({{"k", S("v")}}))->context().display(),
            "Path: .values()");
  EXPECT_FALSE(check(rec, O({{id_text(1), QuorvaValue::int64(1)}})));
}

TEST_F(CheckTest, ObjectFields) {
  V v = obj({{"a", req(V::null())}, {"b", req(V::null())}});
  // Missing before extra; the first missing in name order.
  EXPECT_EQ(message(v, O({{"z", QuorvaValue::null()}})),
            "Object is missing the required field `a`. Consider wrapping the field validator in "
            "`v.optional(...)` if this is expected.\n\nObject: {z: null}\n"
            "Validator: v.object({a: v.null(), b: v.null()})");
  EXPECT_EQ(
      message(
          v,
          O({{"a", QuorvaValue::null()}, {"b", QuorvaValue::null()}, {"c", QuorvaValue::null()}})),
      "Object contains extra field `c` that is not in the validator.\n\n"
      "Object: {a: null, b: null, c: null}\nValidator: v.object({a: v.null(), b: v.null()})");
}

TEST_F(CheckTest, Ids) {
  V users = V::id(T("users"));
  EXPECT_FALSE(check(users, S(id_text(1))));
  EXPECT_EQ(message(users, S("not an id")),
            "Value does not match validator.\n\nValue: \"not an id\"\n"
            "Validator: v.id(\"users\")");
  auto e = check(users, S(id_text(99)));  // no such table number
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->as<NoMatch>());
  EXPECT_EQ(message(users, S(id_text(2))),
            "Found ID \"" + id_text(2) +
                "\" from table `messages`, which does not match the table name in validator "
                "`v.id(\"users\")`.");
  EXPECT_EQ(message(obj({{"x", req(users)}}), O({{"x", S(id_text(4))}})),
            "Found ID \"" + id_text(4) +
                "\" from a system table, which does not match the table name in validator "
                "`v.id(\"users\")`.Path: .x");
  // A system table behind a virtual table goes by the virtual table's name.
  EXPECT_FALSE(check(V::id(T("_scheduled_functions")), S(id_text(3))));
}

// Discriminated unions compare each member's literal field before its full check. Whatever the
// members and the value, the answer and the error must be those of trying every member in full:
// the same union with its shortcut dropped (`members_mut`), and each member checked alone.
TEST_F(CheckTest, DiscriminatedUnionsAgreeWithThePlainCheck) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Texts of 16 bytes that differ in their last eight bytes only, of 18 bytes that differ only
  // between their first and last eight, and short ones.
  const std::vector<std::string> texts = {"a",
                                          "b",
                                          "event0",
                                          "event1",
                                          "aaaaaaaaaaaaaaaa",
                                          "aaaaaaaaaaaaXaaa",
                                          "aaaaaaaaQaaaaaaaaa",
                                          "aaaaaaaaRaaaaaaaaa"};
  const std::vector<std::string> names = {"kind", "type", "a", "z", "_t"};
  std::mt19937 rng(20261218);
  auto unwrap = [](const V& v) -> const V& { return v.is(V::Kind::Union) ? v.members()[0] : v; };
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  auto literal = [&]() -> V {
    switch (pick(5)) {
      case 0:
        return lit_i(static_cast<int64_t>(pick(2)));
      case 1:
        return lit(std::vector<double>{0.0, -0.0, nan, 1.5}[pick(4)]);
      case 2:
        return V::literal(LiteralValidator::boolean(pick(2) == 0));
      default:
        return lit_s(texts[pick(texts.size())]);
    }
  };
  auto scalar = [&]() -> QuorvaValue {
    switch (pick(6)) {
      case 0:
        return QuorvaValue::int64(static_cast<int64_t>(pick(2)));
      case 1:
        return QuorvaValue::float64(std::vector<double>{0.0, -0.0, nan, 1.5}[pick(4)]);
      case 2:
        return QuorvaValue::boolean(pick(2) == 0);
      case 3:
        return QuorvaValue::null();
      default:
        return S(texts[pick(texts.size())]);
    }
  };
  auto member = [&]() -> V {
    switch (pick(8)) {
      case 0:
        return V::string();
      case 1:
        return uni({obj({{"kind", req(literal())}})});
      default: {
        std::vector<std::pair<std::string, FieldValidator>> fields;
        for (const std::string& n : names) {
          switch (pick(5)) {
            case 0:
            case 1:
              fields.push_back({n, req(literal())});
              break;
            case 2:
              fields.push_back({n, opt(literal())});
              break;
            case 3:
              fields.push_back({n, pick(2) ? req(V::any()) : opt(V::string())});
              break;
            default:
              break;
          }
        }
        return obj(std::move(fields));
      }
    }
  };
  // Half the values are made to fit a member (then sometimes spoiled), so both answers come up.
  auto value = [&](const std::vector<V>& members) -> QuorvaValue {
    const V& m = unwrap(members[pick(members.size())]);
    if (pick(2) == 0 && m.is(V::Kind::Object)) {
      std::vector<std::pair<std::string, QuorvaValue>> fields;
      for (const auto& [name, field] : m.object().fields()) {
        if (field.optional && pick(2) == 0) continue;
        QuorvaValue fv = field.validator.is(V::Kind::Literal) ? field.validator.literal().to_value()
                                                              : S(texts[pick(texts.size())]);
        fields.push_back({name.to_string(), pick(6) == 0 ? scalar() : fv});
      }
      return O(std::move(fields));
    }
    if (pick(10) == 0) return scalar();
    std::vector<std::pair<std::string, QuorvaValue>> fields;
    for (const std::string& n : names) {
      if (pick(3) != 0) fields.push_back({n, scalar()});
    }
    return O(std::move(fields));
  };

  size_t passed = 0;
  size_t dispatched = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<V> members;
    for (size_t n = 1 + pick(7); n > 0; --n) members.push_back(member());
    V fast = uni(members);
    V plain = fast;
    plain.members_mut();
    ASSERT_TRUE(plain.union_dispatch().empty());
    if (!fast.union_dispatch().empty()) ++dispatched;
    for (int k = 0; k < 30; ++k) {
      QuorvaValue x = value(members);
      auto a = check(fast, x);
      auto b = check(plain, x);
      bool any_member = false;
      for (const V& m : members) any_member = any_member || !check(m, x).has_value();
      ASSERT_EQ(a.has_value(), b.has_value()) << fast.display() << " " << x.display();
      ASSERT_EQ(!a.has_value(), any_member) << fast.display() << " " << x.display();
      if (a) {
        EXPECT_EQ(a->debug_string(), b->debug_string());
        EXPECT_EQ(a->display(), b->display());
      } else {
        ++passed;
      }
    }
  }
  // The table must exercise both answers and the shortcut itself.
  EXPECT_GT(passed, 1500u);
  EXPECT_GT(dispatched, 200u);
}

TEST_F(CheckTest, DiscriminatedUnionShortcut) {
  // Each member compares the literal field most members share.
  V u =
      uni({obj({{"kind", req(lit_s("a"))}, {"v", req(lit_i(1))}}),
           obj({{"kind", req(lit_s("b"))}, {"v", req(lit_i(1))}}), obj({{"kind", req(lit_s("c"))}}),
           obj({{"kind", opt(lit_s("d"))}, {"w", req(V::boolean())}}), V::null()});
  const UnionDispatch& d = u.union_dispatch();
  ASSERT_EQ(d.fields().size(), 1u);
  EXPECT_EQ(d.fields()[0].as_str(), "kind");
  ASSERT_EQ(d.entries().size(), 5u);
  EXPECT_EQ(d.entries()[2].field, 0);
  EXPECT_EQ(d.entries()[3].field, UnionDispatch::kNoField);  // optional: no shortcut
  EXPECT_EQ(d.entries()[4].field, UnionDispatch::kNoField);
  EXPECT_FALSE(check(u, O({{"kind", S("c")}})));
  EXPECT_FALSE(check(u, O({{"w", QuorvaValue::boolean(true)}})));
  EXPECT_FALSE(check(u, QuorvaValue::null()));
  EXPECT_EQ(message(u, O({{"kind", S("b")}})),
            "Value does not match validator.\n\nValue: {kind: \"b\"}\nValidator: " + u.display());
  // Copies keep the shortcut; no union without a required literal field gets one.
  EXPECT_EQ(V(u).union_dispatch().fields().size(), 1u);
  EXPECT_TRUE(uni({obj({{"kind", opt(lit_s("a"))}}), V::string()}).union_dispatch().empty());

  // More distinct names than the shortcut holds: the rest take the full check.
  std::vector<V> many;
  for (int i = 0; i < 6; ++i) many.push_back(obj({{"k" + std::to_string(i), req(lit_i(i))}}));
  V wide = uni(many);
  EXPECT_EQ(wide.union_dispatch().fields().size(), UnionDispatch::kMaxFields);
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(check(wide, O({{"k" + std::to_string(i), QuorvaValue::int64(i)}}))) << i;
    EXPECT_TRUE(check(wide, O({{"k" + std::to_string(i), QuorvaValue::int64(i + 1)}}))) << i;
  }
}

// Members changed in place must not be checked against the shortcut of the old members: dropping
// the system fields removes a discriminator named like one.
TEST_F(CheckTest, ShortcutFollowsChangedMembers) {
  V u = uni({obj({{"_t", req(lit_s("a"))}, {"x", req(V::int64())}}),
             obj({{"_t", req(lit_s("b"))}, {"y", req(V::int64())}})});
  ASSERT_FALSE(u.union_dispatch().empty());
  V filtered = V(u).filter_top_level_system_fields();
  EXPECT_FALSE(check(filtered, O({{"y", QuorvaValue::int64(1)}})));
  EXPECT_TRUE(check(u, O({{"y", QuorvaValue::int64(1)}})));
  V changed = u;
  changed.members_mut()[1] = obj({{"y", req(V::int64())}});
  EXPECT_FALSE(check(changed, O({{"y", QuorvaValue::int64(1)}})));
}

// Ids are left out: decoding a public id text allocates inside the value module.
TEST_F(CheckTest, SuccessDoesNotAllocate) {
  V v = obj({{"name", req(V::string())},
             {"tags", req(V::array(uni({lit_s("a"), lit_s("b"), V::null()})))},
             {"meta", req(V::record(uni({lit_s("k"), V::string()}), V::any()))},
             {"n", opt(uni({V::float64(), V::int64()}))}});
  QuorvaValue x =
      O({{"name", S("x")},
         {"tags", A({S("b"), QuorvaValue::null(), S("a")})},
         {"meta", O({{"some_long_key_name_beyond_inline_size", QuorvaValue::int64(1)}})},
         {"n", QuorvaValue::int64(3)}});
  // A discriminated union, the value matching its last member, with a long discriminator.
  std::vector<V> members;
  for (int k = 0; k < 4; ++k) {
    members.push_back(
        obj({{"kind", req(lit_s("a_discriminator_longer_than_16_" + std::to_string(k)))},
             {"n", req(V::int64())}}));
  }
  V events = uni(std::move(members));
  QuorvaValue event =
      O({{"kind", S("a_discriminator_longer_than_16_3")}, {"n", QuorvaValue::int64(1)}});
  g_allocations = 0;
  g_counting = true;
  bool ok = !check(v, x).has_value();
  bool event_ok = !check(events, event).has_value();
  g_counting = false;
  EXPECT_TRUE(ok);
  EXPECT_TRUE(event_ok);
  EXPECT_EQ(g_allocations.load(), 0u);
}

}  // namespace validator_test
}  // namespace
}  // namespace quorva::common::schemas
