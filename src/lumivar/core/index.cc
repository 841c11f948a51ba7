#include "lumivar/core/index.h"

#include "lumivar/error/lumivar_error.h"

namespace quorva::lumivar {

void validate_index_settings(const Schema& schema, const IndexSettings& settings) {
  if (!settings.sort_by_field) return;
  const std::string& name = settings.sort_by_field->field;
  const auto f = schema.find_field(name);
  if (!f) throw_invalid_argument("Field to sort index " + name + " not found in schema");
  const FieldType& t = schema.get_field_entry(*f).field_type;
  using K = FieldType::Kind;
  const std::string not_single =
      "Only single value fast field Cardinality supported for sorting index " + name;
  const std::string not_fast =
      "Field " + name +
      " is no fast field. Field needs to be a single value fast field to be used to sort an index";
  switch (t.kind()) {
    case K::kBytes:
      if (t.bytes_options()->fast) return;
      throw_invalid_argument(not_fast);
    case K::kU64:
    case K::kI64:
    case K::kF64:
    case K::kBool:
    case K::kDate:
    case K::kIpAddr:
      if (!t.fast_cardinality()) throw_invalid_argument(not_fast);
      if (*t.fast_cardinality() == Cardinality::kSingleValue) return;
      throw_invalid_argument(not_single);
    case K::kText:
      if (t.text_options()->fast) throw_invalid_argument(not_single);
      throw_invalid_argument(not_fast);
    case K::kFacet:
      throw_invalid_argument(not_single);
    case K::kJsonObject:
      throw_invalid_argument(not_fast);
  }
}

Index Index::create(std::unique_ptr<Directory> directory, Schema schema, IndexSettings settings) {
  return lumivar_op([&] {
    validate_index_settings(schema, settings);
    ManagedDirectory managed = ManagedDirectory::wrap(std::move(directory));
    IndexMeta meta;
    meta.index_settings = settings;
    meta.schema = schema;
    save_metas(meta, managed);
    managed.sync_directory();
    return open_from_metas(std::move(managed), meta, LiveSegmentRegistry::create());
  });
}

IndexBuilder::IndexBuilder() : tokenizers_(TokenizerManager::default_manager()) {}

IndexBuilder& IndexBuilder::schema(Schema schema) {
  schema_ = std::move(schema);
  return *this;
}

IndexBuilder& IndexBuilder::settings(IndexSettings settings) {
  settings_ = std::move(settings);
  return *this;
}

IndexBuilder& IndexBuilder::tokenizers(TokenizerManager tokenizers) {
  tokenizers_ = std::move(tokenizers);
  return *this;
}

void IndexBuilder::validate() const {
  if (!schema_) throw_invalid_argument("no schema passed");
  validate_index_settings(*schema_, settings_);
}

Schema IndexBuilder::get_expect_schema() const {
  if (!schema_) throw_lumivar(LumivarError::index_builder_missing_argument("schema"));
  return *schema_;
}

Index IndexBuilder::create_in_dir(const std::string& path) const {
  return lumivar_op([&] {
    // Errors of the folder become the engine's `OpenDirectoryError` through `lumivar_op`.
    std::optional<MmapDirectory> dir(MmapDirectory::open(path));
    if (Index::exists(*dir)) throw_lumivar(LumivarError::index_already_exists());
    validate();
    ManagedDirectory managed = ManagedDirectory::wrap(dir->box_clone());
    IndexMeta meta;
    meta.index_settings = settings_;
    meta.schema = *schema_;
    save_metas(meta, managed);
    managed.sync_directory();
    Index index = Index::open_from_metas(std::move(managed), meta, LiveSegmentRegistry::create());
    index.set_tokenizers(tokenizers_);
    return index;
  });
}

bool Index::exists(const Directory& directory) { return directory.exists(kMetaFilepath); }

Index Index::open(std::unique_ptr<Directory> directory) {
  return lumivar_op([&] {
    ManagedDirectory managed = ManagedDirectory::wrap(std::move(directory));
    auto inventory = LiveSegmentRegistry::create();
    const IndexMeta meta = lumivar::load_metas(managed, *inventory);
    return open_from_metas(std::move(managed), meta, std::move(inventory));
  });
}

Index Index::open_in_dir(const std::string& path) {
  return lumivar_op(
      [&] { return open(std::make_unique<MmapDirectory>(MmapDirectory::open(path))); });
}

Index Index::open_from_metas(ManagedDirectory directory, const IndexMeta& meta,
                             std::shared_ptr<LiveSegmentRegistry> inventory) {
  return Index(meta.index_settings, std::move(directory), meta.schema, std::move(inventory));
}

Segment Index::new_segment() const {
  InnerSegmentMeta m;
  m.segment_id = SegmentId::generate_random();
  m.includes_temp_store->store(true);
  return segment(inventory_->register_meta(std::move(m)));
}

SegmentMeta Index::new_segment_meta(SegmentId id, uint32_t max_doc) const {
  InnerSegmentMeta m;
  m.segment_id = id;
  m.max_doc = max_doc;
  m.includes_temp_store->store(true);
  return inventory_->register_meta(std::move(m));
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

IndexMeta Index::load_metas() const { return lumivar::load_metas(directory_, *inventory_); }

std::vector<SegmentMeta> Index::searchable_segment_metas() const { return load_metas().segments; }

std::vector<Segment> Index::searchable_segments() const {
  std::vector<Segment> out;
  for (auto& m : searchable_segment_metas()) out.push_back(segment(m));
  return out;
}

WritePtr Segment::open_write(SegmentComponent c) {
  return index_.directory().open_write(meta_.relative_path(c));
}

FileSlice Segment::open_read(SegmentComponent c) const {
  return index_.directory().open_read(meta_.relative_path(c));
}

}  // namespace quorva::lumivar
