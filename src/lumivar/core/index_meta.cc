#include "lumivar/core/index_meta.h"

#include "base/error/panic.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "lumivar/common/random_bits.h"
#include "lumivar/core/pretty_json.h"
#include "lumivar/directory/directory.h"
#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

namespace {
constexpr const char* kLogTarget = "lumivar::core::index_meta";
}

SegmentId SegmentId::generate_random() {
  SegmentId id;
  fill_random(id.bytes);
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<SegmentId> SegmentId::parse(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  SegmentId id;
  for (size_t i = 0; i < 16; ++i) {
    uint8_t b = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = digits[2 * i + k];
      uint8_t v;
      if (c >= '0' && c <= '9') {
        v = static_cast<uint8_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint8_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint8_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      b = static_cast<uint8_t>(b * 16 + v);
    }
    id.bytes[i] = b;
  }
  return id;
}

std::string SegmentId::uuid_string() const {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

std::string SegmentId::hyphenated() const {
  const std::string s = uuid_string();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) +
         "-" + s.substr(20);
}

std::string_view component_extension(SegmentComponent c) {
  switch (c) {
    case SegmentComponent::kPostings:
      return ".idx";
    case SegmentComponent::kPositions:
      return ".pos";
    case SegmentComponent::kFastFields:
      return ".fast";
    case SegmentComponent::kFieldNorms:
      return ".fieldnorm";
    case SegmentComponent::kTerms:
      return ".term";
    case SegmentComponent::kStore:
      return ".store";
    case SegmentComponent::kTempStore:
      return ".store.temp";
    case SegmentComponent::kDelete:
      return ".del";
  }
  return "";
}

std::string SegmentMeta::relative_path(SegmentComponent c) const {
  std::string p = id().uuid_string();
  if (c == SegmentComponent::kDelete)
    return p + "." + std::to_string(delete_opstamp().value_or(0)) + ".del";
  return p + std::string(component_extension(c));
}

SegmentMeta SegmentMeta::with_max_doc(uint32_t max_doc) const {
  QUORVA_CHECK(inner_->max_doc == 0 && !inner_->deletes,
               "with_max_doc on a segment that already has documents");
  InnerSegmentMeta m;
  m.segment_id = inner_->segment_id;
  m.max_doc = max_doc;
  m.includes_temp_store->store(true);
  return registry_->register_meta(std::move(m));
}

json::Value SegmentMeta::to_json() const {
  json::Object o;
  o.push_back("segment_id", id().hyphenated());
  o.push_back("max_doc", max_doc());
  if (deletes()) {
    json::Object d;
    d.push_back("num_deleted_docs", deletes()->num_deleted_docs);
    d.push_back("opstamp", deletes()->opstamp);
    o.push_back("deletes", std::move(d));
  } else {
    o.push_back("deletes", nullptr);
  }
  return o;
}

SegmentMeta LiveSegmentRegistry::register_meta(InnerSegmentMeta meta) {
  SegmentMeta m;
  m.inner_ = std::make_shared<const InnerSegmentMeta>(std::move(meta));
  m.registry_ = shared_from_this();
  std::lock_guard lock(mu_);
  std::erase_if(records_, [](const auto& w) { return w.expired(); });
  records_.push_back(m.inner_);
  return m;
}

std::vector<SegmentId> LiveSegmentRegistry::live_ids() {
  std::lock_guard lock(mu_);
  std::vector<SegmentId> out;
  for (const auto& w : records_) {
    if (auto p = w.lock()) out.push_back(p->segment_id);
  }
  return out;
}

json::Value index_settings_to_json(const IndexSettings& s) {
  json::Object o;
  if (s.sort_by_field) {
    json::Object f;
    f.push_back("field", s.sort_by_field->field);
    f.push_back("order", s.sort_by_field->order == Order::kAsc ? "Asc" : "Desc");
    o.push_back("sort_by_field", std::move(f));
  }
  o.push_back("docstore_compression", s.docstore_compression.text_form());
  if (!s.docstore_compress_dedicated_thread)
    o.push_back("docstore_compress_dedicated_thread", false);
  o.push_back("docstore_blocksize", static_cast<uint64_t>(s.docstore_blocksize));
  return o;
}

json::Value IndexMeta::to_json() const {
  json::Object o;
  o.push_back("index_settings", index_settings_to_json(index_settings));
  json::Array segs;
  for (const SegmentMeta& s : segments) segs.push_back(s.to_json());
  o.push_back("segments", std::move(segs));
  o.push_back("schema", schema.to_json());
  o.push_back("opstamp", opstamp);
  if (payload) o.push_back("payload", *payload);
  return o;
}

std::string IndexMeta::to_pretty_json() const { return lumivar::to_pretty_json(to_json()); }

void save_metas(const IndexMeta& meta, Directory& directory) {
  log::info(kLogTarget, "save metas");
  const std::string text = meta.to_pretty_json();
  std::vector<uint8_t> buf(text.begin(), text.end());
  buf.push_back('\n');
  lumivar_op([&] {
    directory.sync_directory();
    directory.atomic_write(kMetaFilepath, buf);
  });
  log::debug(kLogTarget, "Saved metas {}", text::debug_quote(meta.to_pretty_json()));
}

namespace {

IndexSettings read_settings(json::Reader& r) {
  static constexpr std::string_view fields[] = {"sort_by_field", "docstore_compression",
                                                "docstore_compress_dedicated_thread",
                                                "docstore_blocksize"};
  IndexSettings s;
  json::expect_object(r, "struct IndexSettings");
  json::StructReader sr(r, fields);
  while (auto f = sr.next()) {
    switch (*f) {
      case 0: {
        if (json::read_null_if_present(r)) break;
        static constexpr std::string_view sf[] = {"field", "order"};
        json::expect_object(r, "struct IndexSortByField");
        json::StructReader inner(r, sf);
        IndexSortByField by;
        while (auto g = inner.next()) {
          if (*g == 0) by.field = json::read_string(r);
          if (*g == 1) {
            const std::string o = json::read_string(r, "variant identifier");
            if (o == "Asc") {
              by.order = Order::kAsc;
            } else if (o == "Desc") {
              by.order = Order::kDesc;
            } else {
              r.fail_data(json::unknown_variant(o, json::expected_names({"Asc", "Desc"})));
            }
          }
        }
        inner.require(0);
        inner.require(1);
        s.sort_by_field = std::move(by);
        break;
      }
      case 1:
        s.docstore_compression = Compressor::from_text(json::read_string(r));
        break;
      case 2:
        s.docstore_compress_dedicated_thread = json::read_bool(r);
        break;
      case 3:
        s.docstore_blocksize = json::read_int<uint64_t>(r, "usize");
        break;
    }
  }
  return s;
}

InnerSegmentMeta read_segment(json::Reader& r) {
  static constexpr std::string_view fields[] = {"segment_id", "max_doc", "deletes"};
  InnerSegmentMeta m;
  json::expect_object(r, "struct InnerSegmentMeta");
  json::StructReader s(r, fields);
  while (auto f = s.next()) {
    switch (*f) {
      case 0: {
        const std::string text = json::read_string(r);
        auto id = SegmentId::parse(text);
        if (!id)
          r.fail_data(json::invalid_value(json::describe_string(text), "UUID parsable string"));
        m.segment_id = *id;
        break;
      }
      case 1:
        m.max_doc = json::read_int<uint32_t>(r, "u32");
        break;
      case 2: {
        if (json::read_null_if_present(r)) break;
        static constexpr std::string_view df[] = {"num_deleted_docs", "opstamp"};
        json::expect_object(r, "struct DeleteMeta");
        json::StructReader d(r, df);
        DeleteMeta dm;
        while (auto g = d.next()) {
          if (*g == 0) dm.num_deleted_docs = json::read_int<uint32_t>(r, "u32");
          if (*g == 1) dm.opstamp = json::read_int<uint64_t>(r, "u64");
        }
        d.require(0);
        d.require(1);
        m.deletes = dm;
        break;
      }
    }
  }
  s.require(0);
  s.require(1);
  return m;
}

}  // namespace

IndexMeta load_metas(const Directory& directory, LiveSegmentRegistry& registry) {
  std::vector<uint8_t> bytes;
  try {
    bytes = directory.atomic_read(kMetaFilepath);
  } catch (const errors::Error& e) {
    throw errors::Error(to_lumivar_error(e));
  }
  const auto* p = bytes.data();
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const size_t n = text::utf8_sequence_length(p, end);
    if (n == 0) {
      log::error(kLogTarget, "Meta data is not valid utf8.");
      throw_data_corruption(kMetaFilepath, "Meta file does not contain valid utf8 file.");
    }
    p += n;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  IndexSettings settings;
  std::vector<InnerSegmentMeta> segments;
  std::optional<Schema> schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;
  try {
    static constexpr std::string_view fields[] = {"index_settings", "segments", "schema", "opstamp",
                                                  "payload"};
    json::Reader r(text);
    json::expect_object(r, "struct UntrackedIndexMeta");
    json::StructReader s(r, fields);
    while (auto f = s.next()) {
      switch (*f) {
        case 0:
          settings = read_settings(r);
          break;
        case 1:
          json::expect_array(r, "a sequence");
          while (r.next_element()) segments.push_back(read_segment(r));
          break;
        case 2:
          schema = Schema::read_json(r);
          break;
        case 3:
          opstamp = json::read_int<uint64_t>(r, "u64");
          break;
        case 4:
          if (!json::read_null_if_present(r)) payload = json::read_string(r);
          break;
      }
    }
    s.require(1);
    s.require(2);
    s.require(3);
    r.finish();
  } catch (const errors::Error& e) {
    if (find_lumivar_error(e)) throw;
    const json::JsonError* je = json::find_json_error(e);
    throw_data_corruption(kMetaFilepath, "Meta file cannot be deserialized. " +
                                             (je ? je->message_with_position() : e.display()) +
                                             ". Content: " + text::debug_quote(text));
  }
  IndexMeta meta;
  meta.index_settings = std::move(settings);
  meta.schema = std::move(*schema);
  meta.opstamp = opstamp;
  meta.payload = std::move(payload);
  for (auto& m : segments) meta.segments.push_back(registry.register_meta(std::move(m)));
  return meta;
}

}  // namespace quorva::lumivar
