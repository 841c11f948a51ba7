#pragma once
// Supertype candidates: the generalisations a union's contraction chooses from. Each candidate is
// one shape that is a supertype of every member it replaces (at least two, listed by ascending
// position), with their counts summed. They come lazily, in a fixed order: arrays, records (when
// a record is present), ids per table, field names, strings, floats, objects, records (when no
// record is present), and last `Unknown` over everything.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "shape_inference/shape.h"

namespace quorva::shape_inference {

struct Candidate {
  CountedShape shape;
  std::vector<size_t> positions;
};

std::optional<Candidate> array_candidate(std::span<const CountedShape> shapes);
std::optional<Candidate> record_candidate(std::span<const CountedShape> shapes);
std::optional<Candidate> field_name_candidate(std::span<const CountedShape> shapes);
std::optional<Candidate> object_candidate(std::span<const CountedShape> shapes);
// One candidate per table number with at least two members, ascending.
std::vector<Candidate> id_candidates(std::span<const CountedShape> shapes);

class SupertypeCandidates {
 public:
  explicit SupertypeCandidates(std::span<const CountedShape> shapes) : shapes_(shapes) {}
  // The next candidate, computed only now; nothing after the `Unknown` one.
  std::optional<Candidate> next();

 private:
  std::span<const CountedShape> shapes_;
  int step_ = 0;
  std::optional<std::vector<Candidate>> ids_;
  size_t next_id_ = 0;
};

}  // namespace quorva::shape_inference
