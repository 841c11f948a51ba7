// The payload index against a brute-force evaluation: random payloads of every value shape on
// indexed and unindexed fields, random filters of every clause and condition kind. The points
// that `query_points` lists and that the filter context accepts must be exactly those the
// evaluation keeps, with the segment appendable and after reopening it read-only (immutable
// index forms); the true count must lie within the estimate for value, any, boolean, range and
// text conditions and their combinations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "vector_engine/segment/index/field_index/full_text_index/tokenizers.h"
#include "vector_engine/segment/tests/payload_fixture.h"

namespace quorva::segment {
namespace {
namespace filter_reference_test {

using namespace testing::payload;

constexpr PointOffsetType kPoints = 5000;
constexpr int kFilters = 2000;

const std::vector<std::string> kWords = {"a", "b", "c", "d", "e", "f", "g", "h"};

class Random {
 public:
  explicit Random(uint64_t seed) : gen_(seed) {}
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen_) < p; }
  const std::string& word() { return kWords[below(static_cast<int>(kWords.size()))]; }
  int64_t small_int() { return below(11) - 5; }

 private:
  std::mt19937_64 gen_;
};

// ---- Payloads: "kw" keywords and "int" integers (both indexed), "flt" floats and "flag"
// booleans (not indexed), "obj" an array of objects with "kw" and "int" ("obj[].kw" indexed);
// indexed too: "fnum" floats, "bool" booleans, "dt" date-times, "txt" texts of a few words and
// "geo" points.

json::Value shaped(Random& r, const std::function<json::Value()>& one) {
  switch (r.below(6)) {
    case 0:
      return json::Value(nullptr);
    case 1:
      return json::Value(json::Array{});
    case 2: {
      json::Array a;
      const int n = 1 + r.below(3);
      for (int i = 0; i < n; ++i) a.push_back(r.chance(0.15) ? json::Value(nullptr) : one());
      return json::Value(std::move(a));
    }
    default:
      return one();
  }
}

Payload random_payload(Random& r) {
  Payload p;
  if (r.chance(0.8)) p.push_back("kw", shaped(r, [&] { return json::Value(r.word()); }));
  if (r.chance(0.8)) p.push_back("int", shaped(r, [&] { return json::Value(r.small_int()); }));
  if (r.chance(0.6)) {
    p.push_back("flt", shaped(r, [&] { return json::Value(r.below(100) / 10.0 - 5.0); }));
  }
  if (r.chance(0.5)) p.push_back("flag", shaped(r, [&] { return json::Value(r.chance(0.5)); }));
  if (r.chance(0.5)) {
    json::Array objects;
    const int n = r.below(4);
    for (int i = 0; i < n; ++i) {
      if (r.chance(0.1)) {
        objects.push_back(json::Value(r.small_int()));  // not an object: skipped by nesting
        continue;
      }
      Payload o;
      if (r.chance(0.8)) o.push_back("kw", json::Value(r.word()));
      if (r.chance(0.8)) o.push_back("int", json::Value(r.small_int()));
      objects.push_back(json::Value(std::move(o)));
    }
    p.push_back("obj", json::Value(std::move(objects)));
  }
  if (r.chance(0.6)) {
    p.push_back("fnum", shaped(r, [&] { return json::Value(r.below(100) / 10.0 - 5.0); }));
  }
  if (r.chance(0.6)) p.push_back("bool", shaped(r, [&] { return json::Value(r.chance(0.3)); }));
  if (r.chance(0.6)) {
    p.push_back("dt", shaped(r, [&] {
                  return json::Value(
                      fmt::format("2024-01-{:02}T{:02}:00:00Z", 1 + r.below(9), r.below(24)));
                }));
  }
  if (r.chance(0.6)) {
    p.push_back("txt", shaped(r, [&] {
                  if (r.chance(0.05)) return json::Value("?!");
                  std::string t = r.word();
                  for (int i = 0, n = r.below(3); i < n; ++i)
                    t += (r.chance(0.5) ? " " : ", ") + r.word();
                  if (r.chance(0.2)) t[0] = static_cast<char>(std::toupper(t[0]));
                  return json::Value(t);
                }));
  }
  if (r.chance(0.6)) {
    p.push_back("geo", shaped(r, [&] {
                  json::Object o;
                  o.push_back("lon", json::Value(r.below(200) / 10.0));
                  o.push_back("lat", json::Value(r.below(200) / 10.0));
                  return json::Value(std::move(o));
                }));
  }
  return p;
}

// ---- Filters.

struct FilterGen {
  Random& r;
  bool bounded;  // only value and any matches, no empty lists

  JsonPathV2 key() {
    static const std::vector<std::string> keys = {"kw",   "int",  "flt", "flag", "zz",
                                                  "fnum", "bool", "dt",  "txt",  "geo"};
    return JsonPathV2(keys[r.below(static_cast<int>(keys.size()))]);
  }
  ValueSet set(bool keywords) {
    const int n = r.below(bounded ? 3 : 4) + (bounded ? 1 : 0);
    if (keywords) {
      std::vector<std::string> v;
      for (int i = 0; i < n; ++i) v.push_back(r.word());
      return ValueSet::keywords(std::move(v));
    }
    std::vector<int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(r.small_int());
    return ValueSet::integers(std::move(v));
  }
  // Text matches on "txt" (the vocabulary holds every word), date-time ranges on "dt", geo
  // conditions on "geo".
  std::optional<Condition> special_field(const JsonPathV2& k) {
    FieldCondition c;
    c.key = k;
    const std::string name = k.to_string();
    if (name == "txt" && !r.chance(bounded ? 0 : 0.2)) {
      std::string q = r.chance(0.05) ? "!" : r.word();
      if (r.chance(0.5)) q += " " + r.word();
      if (r.chance(0.2)) q = "X" + q.substr(1) + " " + q;  // capitals and a word no text holds
      c.match = Match::text_match(q);
    } else if (name == "dt" && !r.chance(bounded ? 0 : 0.2)) {
      Range<DateTimeWrapper> range;
      auto bound = [&] {
        return *DateTimeWrapper::from_str(
            fmt::format("2024-01-{:02}T{:02}:30:00Z", 1 + r.below(9), r.below(24)));
      };
      if (r.chance(0.6)) range.gte = bound();
      if (r.chance(0.4)) range.gt = bound();
      if (r.chance(0.6)) range.lte = bound();
      if (r.chance(0.4)) range.lt = bound();
      c.range = range;
    } else if (bounded && (name == "fnum" || name == "int") && r.chance(0.3)) {
      Range<double> range;
      auto bound = [&] { return r.below(120) / 10.0 - 6.0; };
      if (r.chance(0.6)) range.gte = bound();
      if (r.chance(0.4)) range.gt = bound();
      if (r.chance(0.6)) range.lte = bound();
      if (r.chance(0.4)) range.lt = bound();
      c.range = range;
    } else if (name == "geo" && !bounded) {
      const double lon = r.below(200) / 10.0, lat = r.below(200) / 10.0;
      switch (r.below(3)) {
        case 0:
          c.geo_bounding_box = GeoBoundingBox{{lon - 3, lat + 2}, {lon + 3, lat - 2}};
          break;
        case 1:
          c.geo_radius = GeoRadius{{lon, lat}, static_cast<double>(r.below(400000))};
          break;
        default:
          c.geo_polygon =
              GeoPolygon{{{{lon, lat}, {lon + 5, lat}, {lon + 2, lat + 4}}},
                         {{{{{lon + 1, lat + 0.5}, {lon + 2, lat + 0.5}, {lon + 2, lat + 1}}}}}};
      }
    } else if (name == "txt" || name == "dt" || name == "geo") {
      if (bounded) return field(JsonPathV2("kw"));
      ValueCountCondition count;
      count.gte = static_cast<uint64_t>(r.below(3));
      c.values_count = count;
    } else {
      return std::nullopt;
    }
    return Condition::make_field(std::move(c));
  }
  Condition field(JsonPathV2 k) {
    if (auto special = special_field(k)) return std::move(*special);
    FieldCondition c;
    c.key = std::move(k);
    const int kind = r.below(bounded ? 2 : 5);
    const bool keywords = r.chance(0.5);
    switch (kind) {
      case 0:
        if (r.chance(0.15)) {
          c.match = Match::boolean(r.chance(0.5));
        } else {
          c.match = keywords ? Match::keyword(r.word()) : Match::integer(r.small_int());
        }
        break;
      case 1:
        c.match = Match::any(set(keywords));
        break;
      case 2:
        c.match = Match::except(set(keywords));
        break;
      case 3: {
        Range<double> range;
        auto bound = [&] { return r.below(120) / 10.0 - 6.0; };
        if (r.chance(0.5)) range.gt = bound();
        if (r.chance(0.5)) range.gte = bound();
        if (r.chance(0.5)) range.lt = bound();
        if (r.chance(0.5)) range.lte = bound();
        c.range = range;
        break;
      }
      default: {
        ValueCountCondition count;
        if (r.chance(0.5)) count.lt = static_cast<uint64_t>(r.below(4));
        if (r.chance(0.5)) count.gte = static_cast<uint64_t>(r.below(4));
        c.values_count = count;
        break;
      }
    }
    return Condition::make_field(std::move(c));
  }
  Condition condition(int depth) {
    if (bounded) {
      if (depth < 2 && r.chance(0.15)) return Condition::sub_filter(filter(depth + 1));
      return field(key());
    }
    switch (r.below(depth < 2 ? 8 : 6)) {
      case 0:
        return Condition::is_empty(key());
      case 1:
        return Condition::is_null(key());
      case 2: {
        std::vector<ExtendedPointId> ids;
        const int n = r.below(4);
        for (int i = 0; i < n; ++i) ids.emplace_back(uint64_t(r.below(kPoints + 100)));
        return Condition::has_id(std::move(ids));
      }
      case 6: {
        // Inside the nested filter the keys are those of the objects.
        FilterGen inner{r, false};
        Filter f;
        f.must = std::vector<Condition>{};
        const int n = 1 + r.below(2);
        for (int i = 0; i < n; ++i)
          f.must->push_back(inner.field(JsonPathV2(r.chance(0.5) ? "kw" : "int")));
        if (r.chance(0.3)) f.must_not = std::vector{inner.field(JsonPathV2("kw"))};
        return Condition::nested(JsonPathV2("obj"), std::move(f));
      }
      case 7:
        return Condition::sub_filter(filter(depth + 1));
      default:
        return field(key());
    }
  }
  std::vector<Condition> list(int depth) {
    std::vector<Condition> out;
    const int n = r.below(4) + (bounded ? 1 : 0);
    for (int i = 0; i < n; ++i) out.push_back(condition(depth));
    return out;
  }
  Filter filter(int depth = 0) {
    Filter f;
    do {
      if (r.chance(0.5)) f.should = list(depth);
      if (r.chance(0.3)) {
        auto conditions = list(depth);
        const uint64_t k = r.below(static_cast<int>(conditions.size()) + 2);
        f.min_should = MinShould{std::move(conditions), bounded ? std::max<uint64_t>(k, 1) : k};
      }
      if (r.chance(0.5)) f.must = list(depth);
      if (r.chance(0.3)) f.must_not = list(depth);
    } while (bounded && !f.should && !f.min_should && !f.must && !f.must_not);
    return f;
  }
};

// ---- The brute-force evaluation. At the top level (and in sub-filters there) empty lists
// impose nothing, as the optimized path has it; inside nested filters the direct rules hold (an
// empty should keeps nothing) and has-id never holds.

std::optional<int64_t> as_integer(const json::Value& v) {
  if (!v.is_number() || !v.as_number().is_integer()) return std::nullopt;
  return v.as_number().as_i64();
}

bool in_set(const ValueSet& s, const json::Value& v) {
  if (s.is_keywords()) {
    if (!v.is_string()) return false;
    const auto& w = s.keyword_values();
    return std::find(w.begin(), w.end(), v.as_string()) != w.end();
  }
  const auto i = as_integer(v);
  const auto& w = s.integer_values();
  return i && std::find(w.begin(), w.end(), *i) != w.end();
}

bool leaf(const FieldCondition& c, const json::Value& v) {
  if (c.match) {
    const Match& m = *c.match;
    switch (m.kind) {
      case Match::Kind::kValue:
        if (const auto* s = std::get_if<std::string>(&m.value))
          return v.is_string() && v.as_string() == *s;
        if (const auto* i = std::get_if<int64_t>(&m.value)) return as_integer(v) == *i;
        return v.is_bool() && v.as_bool() == std::get<bool>(m.value);
      case Match::Kind::kAny:
        return in_set(m.set, v);
      case Match::Kind::kExcept:
        // Any value of another kind than the set's counts as not excluded; null never does.
        if (v.is_null()) return false;
        if (m.set.is_keywords()) return !v.is_string() || !in_set(m.set, v);
        if (!v.is_number()) return true;
        return !as_integer(v) || !in_set(m.set, v);
      case Match::Kind::kText:
        return false;  // decided for the whole point in eval_condition
    }
  }
  if (c.geo_bounding_box) return c.geo_bounding_box->check_match(v);
  if (c.geo_radius) return c.geo_radius->check_match(v);
  if (c.geo_polygon) return c.geo_polygon->check_match(v);
  if (c.range && std::holds_alternative<Range<DateTimeWrapper>>(*c.range)) {
    if (!v.is_string()) return false;
    const auto dt = DateTimeWrapper::from_str(v.as_string());
    return dt && std::get<Range<DateTimeWrapper>>(*c.range).check(*dt);
  }
  if (c.range) {
    const auto& range = std::get<Range<double>>(*c.range);
    if (!v.is_number()) return false;
    const double x = v.as_number().as_double();
    return (!range.gt || x > *range.gt) && (!range.gte || x >= *range.gte) &&
           (!range.lt || x < *range.lt) && (!range.lte || x <= *range.lte);
  }
  return false;
}

bool eval_filter(const Filter& f, const Payload& payload, std::optional<uint64_t> id, bool top);

bool eval_condition(const Condition& c, const Payload& payload, std::optional<uint64_t> id,
                    bool top) {
  const auto values =
      c.kind == Condition::Kind::kField ? c.field.key.value_get(payload) : c.key.value_get(payload);
  switch (c.kind) {
    case Condition::Kind::kField:
      if (c.field.match && c.field.match->kind == Match::Kind::kText) {
        // The index's rule: the point's texts together form one document.
        std::set<std::string> have;
        bool document = false;
        auto add = [&](const json::Value& v) {
          if (!v.is_string()) return;
          document = true;
          tokenize_doc(v.as_string(), TextIndexParams{},
                       [&](std::string w) { have.insert(std::move(w)); });
        };
        for (const json::Value* v : values) {
          if (v->is_array()) {
            for (const json::Value& e : v->as_array()) add(e);
          } else {
            add(*v);
          }
        }
        bool all = document;
        tokenize_query(c.field.match->text, TextIndexParams{},
                       [&](const std::string& w) { all = all && have.count(w) > 0; });
        return all;
      }
      for (const json::Value* v : values) {
        if (c.field.values_count) {
          const uint64_t n = v->is_array() ? v->as_array().size() : v->is_null() ? 0 : 1;
          const auto& count = *c.field.values_count;
          if ((!count.lt || n < *count.lt) && (!count.gte || n >= *count.gte)) return true;
        } else if (v->is_array()) {
          for (const json::Value& e : v->as_array()) {
            if (leaf(c.field, e)) return true;
          }
        } else if (leaf(c.field, *v)) {
          return true;
        }
      }
      return false;
    case Condition::Kind::kIsEmpty:
      return std::all_of(values.begin(), values.end(), [](const json::Value* v) {
        return v->is_null() || (v->is_array() && v->as_array().empty());
      });
    case Condition::Kind::kIsNull:
      return std::any_of(values.begin(), values.end(),
                         [](const json::Value* v) { return v->is_null(); });
    case Condition::Kind::kHasId:
      return id && std::find(c.ids.begin(), c.ids.end(), ExtendedPointId(*id)) != c.ids.end();
    case Condition::Kind::kNested:
      for (const json::Value* v : c.key.array_key().value_get(payload)) {
        if (v->is_object() && eval_filter(*c.filter, v->as_object(), std::nullopt, false))
          return true;
      }
      return false;
    case Condition::Kind::kFilter:
      return eval_filter(*c.filter, payload, id, top);
  }
  return false;
}

bool eval_filter(const Filter& f, const Payload& payload, std::optional<uint64_t> id, bool top) {
  auto holds = [&](const Condition& c) { return eval_condition(c, payload, id, top); };
  if (f.should && !(top && f.should->empty())) {
    if (std::none_of(f.should->begin(), f.should->end(), holds)) return false;
  }
  if (f.min_should && !(top && f.min_should->conditions.empty())) {
    const auto& c = f.min_should->conditions;
    if (static_cast<uint64_t>(std::count_if(c.begin(), c.end(), holds)) < f.min_should->min_count)
      return false;
  }
  if (f.must && !std::all_of(f.must->begin(), f.must->end(), holds)) return false;
  if (f.must_not && std::any_of(f.must_not->begin(), f.must_not->end(), holds)) return false;
  return true;
}

// ---- The check.

class FilterReference : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = env_.open();
    for (PointOffsetType p = 0; p < kPoints; ++p) {
      payloads_.push_back(random_payload(random_));
      env_.add_point(*index_, p, json::to_string(json::Value(payloads_.back())));
    }
    index_->set_indexed(JsonPathV2("kw"), PayloadSchemaType::kKeyword);
    index_->set_indexed(JsonPathV2("int"), PayloadSchemaType::kInteger);
    index_->set_indexed(*JsonPathV2::parse("obj[].kw"), PayloadSchemaType::kKeyword);
    index_->set_indexed(JsonPathV2("fnum"), PayloadSchemaType::kFloat);
    index_->set_indexed(JsonPathV2("bool"), PayloadSchemaType::kBool);
    index_->set_indexed(JsonPathV2("dt"), PayloadSchemaType::kDatetime);
    index_->set_indexed(JsonPathV2("txt"), PayloadSchemaType::kText);
    index_->set_indexed(JsonPathV2("geo"), PayloadSchemaType::kGeo);
    // Some points are deleted, their payloads and index entries with them.
    for (PointOffsetType p = 0; p < kPoints; p += 23) {
      index_->drop(p);
      (*env_.tracker()->borrow_mut())->drop(ExtendedPointId(uint64_t{p}));
      live_[p] = false;
    }
  }

  std::vector<PointOffsetType> expected(const Filter& f) const {
    std::vector<PointOffsetType> out;
    for (PointOffsetType p = 0; p < kPoints; ++p) {
      if (live_[p] && eval_filter(f, payloads_[p], uint64_t{p}, true)) out.push_back(p);
    }
    return out;
  }

  // `filters` random filters; every `context_every`-th one is also checked point by point.
  void check(StructPayloadIndex& index, int filters, int context_every, uint64_t seed) {
    Random r(seed);
    for (int i = 0; i < filters; ++i) {
      const bool bounded = i % 4 == 0;
      const Filter f = FilterGen{r, bounded}.filter();
      const auto want = expected(f);
      auto got = index.query_points(f);
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want) << "filter " << i;
      if (i % context_every == 0) {
        const auto context = index.struct_filtered_context(f);
        for (PointOffsetType p = 0; p < kPoints; ++p) {
          if (!live_[p]) continue;
          ASSERT_EQ(context->check(p), std::binary_search(want.begin(), want.end(), p))
              << "filter " << i << " point " << p;
        }
      }
      if (bounded) {
        const CardinalityEstimation e = index.estimate_cardinality(f);
        ASSERT_LE(e.min, want.size()) << "filter " << i;
        ASSERT_GE(e.max, want.size()) << "filter " << i;
      }
    }
  }

  PayloadIndexEnv env_{PayloadIndexEnv::Storage::kSimple};
  std::unique_ptr<StructPayloadIndex> index_;
  Random random_{20261227};
  std::vector<Payload> payloads_;
  std::vector<bool> live_ = std::vector<bool>(kPoints, true);
};

TEST_F(FilterReference, AppendableAndReadOnly) {
  check(*index_, kFilters, 20, 1);
  index_->flusher()();
  index_.reset();
  auto read_only =
      StructPayloadIndex::open_read_only(env_.storage(), env_.tracker(), env_.index_path());
  check(*read_only, kFilters / 2, 40, 2);
}

}  // namespace filter_reference_test
}  // namespace
}  // namespace quorva::segment
