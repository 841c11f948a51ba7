#include "lumivar/tokenizer/pre_tokenized.h"

#include "base/error/panic.h"
#include "base/json/record.h"

namespace quorva::lumivar {

void write_token_json(json::Writer& w, const Token& t) {
  w.begin_object();
  w.key("offset_from").uint64(t.offset_from);
  w.key("offset_to").uint64(t.offset_to);
  w.key("position").uint64(t.position);
  w.key("text").string(t.text);
  w.key("position_length").uint64(t.position_length);
  w.end_object();
}

std::string PreTokenizedString::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("text").string(text);
  w.key("tokens").begin_array();
  for (const Token& t : tokens) write_token_json(w, t);
  w.end_array();
  w.end_object();
  return out;
}

PreTokenizedString PreTokenizedString::from_json(std::string_view text_json) {
  json::Reader r(text_json);
  static constexpr std::string_view fields[] = {"text", "tokens"};
  static constexpr std::string_view token_fields[] = {"offset_from", "offset_to", "position", "text",
                                                      "position_length"};
  PreTokenizedString p;
  json::expect_object(r, "struct PreTokenizedString");
  json::StructReader s(r, fields);
  while (auto f = s.next()) {
    if (*f == 0) p.text = json::read_string(r);
    if (*f == 1) {
      json::expect_array(r, "a sequence");
      while (r.next_element()) {
        json::expect_object(r, "struct Token");
        json::StructReader ts(r, token_fields);
        Token t;
        while (auto g = ts.next()) {
          switch (*g) {
            case 0:
              t.offset_from = json::read_int<uint64_t>(r, "u64");
              break;
            case 1:
              t.offset_to = json::read_int<uint64_t>(r, "u64");
              break;
            case 2:
              t.position = json::read_int<uint64_t>(r, "u64");
              break;
            case 3:
              t.text = json::read_string(r);
              break;
            case 4:
              t.position_length = json::read_int<uint64_t>(r, "u64");
              break;
          }
        }
        for (size_t i = 0; i < 5; ++i) ts.require(i);
        p.tokens.push_back(std::move(t));
      }
    }
  }
  s.require(0);
  s.require(1);
  r.finish();
  return p;
}

const Token& PreTokenizedStream::token() const {
  QUORVA_CHECK(index_ >= 0, "TokenStream not initialized. You should call advance() at least once.");
  QUORVA_CHECK(index_ < static_cast<int64_t>(tokens_.size()), "index out of bounds");
  return tokens_[static_cast<size_t>(index_)];
}

Token& PreTokenizedStream::token_mut() { return const_cast<Token&>(token()); }

}  // namespace quorva::lumivar
