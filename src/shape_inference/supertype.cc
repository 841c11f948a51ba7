#include "shape_inference/supertype.h"

#include <set>

#include "shape_inference/object.h"
#include "shape_inference/string.h"
#include "shape_inference/subtype.h"
#include "shape_inference/union.h"

namespace quorva::shape_inference {

namespace {

// A candidate of a payload-less variant over the members whose kind passes `pick`.
template <class Pick>
std::optional<Candidate> kind_candidate(std::span<const CountedShape> shapes, ShapeKind kind,
                                        Pick pick) {
  Candidate c;
  uint64_t total = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (pick(shapes[i])) {
      c.positions.push_back(i);
      total = add_counts(total, shapes[i].num_values());
    }
  }
  if (c.positions.size() < 2) return std::nullopt;
  c.shape = CountedShape::make(CountedEnum::of(kind), total);
  return c;
}

}  // namespace

std::optional<Candidate> array_candidate(std::span<const CountedShape> shapes) {
  Candidate c;
  UnionBuilder elements;
  uint64_t total = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].kind() != ShapeKind::Array) continue;
    c.positions.push_back(i);
    elements.push_in_place(shapes[i].variant().array().element);
    total = add_counts(total, shapes[i].num_values());
  }
  if (c.positions.size() < 2) return std::nullopt;
  c.shape = CountedShape::make(CountedEnum::array({std::move(elements).build()}), total);
  return c;
}

std::optional<Candidate> record_candidate(std::span<const CountedShape> shapes) {
  Candidate c;
  UnionBuilder keys, values;
  uint64_t total = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto& s = shapes[i];
    if (s.kind() == ShapeKind::Record) {
      keys.push_in_place(s.variant().record().field);
      values.push_in_place(s.variant().record().value);
    } else if (s.kind() == ShapeKind::Object) {
      for (const auto& [name, f] : s.variant().object().fields) {
        keys.push_in_place(CountedShape::make(string_shape_of<ProdConfig, uint64_t>(name.as_str()),
                                              f.value_shape.num_values()));
        values.push_in_place(f.value_shape);
      }
    } else {
      continue;
    }
    c.positions.push_back(i);
    total = add_counts(total, s.num_values());
  }
  if (c.positions.size() < 2) return std::nullopt;
  auto record = make_record<ProdConfig, uint64_t>({std::move(keys).build(), std::move(values).build()});
  c.shape = CountedShape::make(std::move(record), total);
  return c;
}

std::vector<Candidate> id_candidates(std::span<const CountedShape> shapes) {
  std::map<value::TableNumber, std::vector<size_t>> groups;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto& s = shapes[i];
    if (s.kind() == ShapeKind::StringLiteral) {
      if (auto t = decode_id_table(s.variant().literal().as_str())) {
        groups[*t].push_back(i);
      }
    } else if (s.kind() == ShapeKind::Id) {
      groups[s.variant().table_number()].push_back(i);
    }
  }
  std::vector<Candidate> out;
  for (auto& [table, positions] : groups) {
    if (positions.size() < 2) continue;
    uint64_t total = 0;
    for (size_t p : positions) total = add_counts(total, shapes[p].num_values());
    out.push_back({CountedShape::make(CountedEnum::id(table), total), std::move(positions)});
  }
  return out;
}

std::optional<Candidate> field_name_candidate(std::span<const CountedShape> shapes) {
  return kind_candidate(shapes, ShapeKind::FieldName, [](const CountedShape& s) {
    switch (s.kind()) {
      case ShapeKind::Id:
      case ShapeKind::FieldName:
        return true;
      case ShapeKind::StringLiteral:
        return parses_as_field_name(s.variant().literal().as_str());
      default:
        return false;
    }
  });
}

std::optional<Candidate> object_candidate(std::span<const CountedShape> shapes) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].kind() == ShapeKind::Object) positions.push_back(i);
  }
  if (positions.size() < 2) return std::nullopt;
  std::map<value::IdentifierFieldName, UnionBuilder> fields;
  std::set<value::IdentifierFieldName> optional;
  uint64_t total = 0;
  for (size_t p : positions) {
    QUORVA_CHECK(shapes[p].kind() == ShapeKind::Object, "Tried to merge two non-objects");
    const auto& object = shapes[p].variant().object();
    for (const auto& [name, f] : object.fields) {
      if (f.optional) optional.insert(name);
      auto it = fields.find(name);
      if (it == fields.end()) {
        if (total != 0) optional.insert(name);
        it = fields.emplace(name, UnionBuilder()).first;
      }
      it->second.push_in_place(f.value_shape);
    }
    for (const auto& [name, builder] : fields) {
      if (!object.find(name.as_str())) optional.insert(name);
    }
    total = add_counts(total, shapes[p].num_values());
  }
  if (fields.size() > ProdConfig::MAX_OBJECT_FIELDS) return std::nullopt;
  ObjectShape<ProdConfig, uint64_t> object;
  object.fields.reserve(fields.size());
  for (auto& [name, builder] : fields) {
    object.fields.push_back({name, {std::move(builder).build(), optional.count(name) > 0}});
  }
  return Candidate{CountedShape::make(make_object(std::move(object)), total), std::move(positions)};
}

std::optional<Candidate> SupertypeCandidates::next() {
  auto has_record = [&] {
    for (const auto& s : shapes_) {
      if (s.kind() == ShapeKind::Record) return true;
    }
    return false;
  };
  while (step_ <= 8) {
    switch (step_) {
      case 0:
        ++step_;
        if (auto c = array_candidate(shapes_)) return c;
        break;
      case 1:
        ++step_;
        if (has_record()) {
          if (auto c = record_candidate(shapes_)) return c;
        }
        break;
      case 2:
        if (!ids_) ids_ = id_candidates(shapes_);
        if (next_id_ < ids_->size()) return std::move((*ids_)[next_id_++]);
        ++step_;
        break;
      case 3:
        ++step_;
        if (auto c = field_name_candidate(shapes_)) return c;
        break;
      case 4:
        ++step_;
        if (auto c = kind_candidate(shapes_, ShapeKind::String,
                                    [](const CountedShape& s) { return is_string_kind(s.kind()); })) {
          return c;
        }
        break;
      case 5:
        ++step_;
        if (auto c = kind_candidate(shapes_, ShapeKind::Float64,
                                    [](const CountedShape& s) { return is_float_kind(s.kind()); })) {
          return c;
        }
        break;
      case 6:
        ++step_;
        if (auto c = object_candidate(shapes_)) return c;
        break;
      case 7:
        ++step_;
        if (!has_record()) {
          if (auto c = record_candidate(shapes_)) return c;
        }
        break;
      case 8: {
        ++step_;
        Candidate c;
        uint64_t total = 0;
        for (size_t i = 0; i < shapes_.size(); ++i) {
          c.positions.push_back(i);
          total = add_counts(total, shapes_[i].num_values());
        }
        c.shape = CountedShape::make(CountedEnum::of(ShapeKind::Unknown), total);
        return c;
      }
    }
  }
  return std::nullopt;
}

}  // namespace quorva::shape_inference
