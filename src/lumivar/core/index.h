#pragma once
// `Index`: one text index in one folder: its managed directory, schema, settings, registry of
// analyzers and registry of live segments. Copies are cheap and share the files, analyzers and
// segments. `Segment`: one segment of an index, naming and opening its component files.
#include <memory>
#include <string>
#include <vector>

#include "lumivar/core/index_meta.h"
#include "lumivar/directory/managed_directory.h"
#include "lumivar/directory/mmap_directory.h"
#include "lumivar/schema/schema.h"
#include "lumivar/tokenizer/tokenizer_manager.h"

namespace quorva::lumivar {

class Segment;
class IndexReader;
struct IndexReaderBuilder;

class Index {
 public:
  // Creates an index in `directory` (which must exist; a "meta.json" there is replaced): checks
  // the settings' sort field against the schema, wraps the directory as a managed directory and
  // saves a meta with no segments. Errors are `LumivarError`s.
  static Index create(std::unique_ptr<Directory> directory, Schema schema, IndexSettings settings);
  static Index create(const MmapDirectory& directory, Schema schema, IndexSettings settings) {
    return create(directory.box_clone(), std::move(schema), std::move(settings));
  }
  // Opens the index in an existing folder: `OpenDirectoryError` for the folder, `OpenReadError`
  // FileDoesNotExist when it holds no "meta.json".
  static Index open_in_dir(const std::string& path);
  // Whether "meta.json" exists in the directory.
  static bool exists(const Directory& directory);
  static Index open(std::unique_ptr<Directory> directory);
  static Index open_from_metas(ManagedDirectory directory, const IndexMeta& meta,
                               std::shared_ptr<LiveSegmentRegistry> inventory);

  // A new segment with a fresh random id, no documents and no deletes.
  Segment new_segment() const;
  SegmentMeta new_segment_meta(SegmentId id, uint32_t max_doc) const;
  Segment segment(SegmentMeta meta) const;
  // The segments listed in "meta.json" now, in file order.
  std::vector<SegmentMeta> searchable_segment_metas() const;
  std::vector<Segment> searchable_segments() const;
  IndexMeta load_metas() const;

  // A reader with the defaults: reloading when "meta.json" changes, no warmers, one warming
  // thread, 100 cached store blocks per segment (defined with the reader).
  IndexReader reader() const;
  IndexReaderBuilder reader_builder() const;

  const Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  ManagedDirectory& directory() { return directory_; }
  const ManagedDirectory& directory() const { return directory_; }
  // The index's analyzer registry: copies of a registry share its map, so analyzers registered
  // through this handle are seen by every copy of the index.
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  void set_tokenizers(TokenizerManager t) { tokenizers_ = std::move(t); }
  const std::shared_ptr<LiveSegmentRegistry>& inventory() const { return inventory_; }

 private:
  Index(IndexSettings s, ManagedDirectory d, Schema schema,
        std::shared_ptr<LiveSegmentRegistry> inv)
      : settings_(std::move(s)),
        directory_(std::move(d)),
        schema_(std::move(schema)),
        tokenizers_(TokenizerManager::default_manager()),
        inventory_(std::move(inv)) {}
  IndexSettings settings_;
  ManagedDirectory directory_;
  Schema schema_;
  TokenizerManager tokenizers_;
  std::shared_ptr<LiveSegmentRegistry> inventory_;
};

// Creates an index in an existing empty folder (one without "meta.json").
class IndexBuilder {
 public:
  // No schema, the default settings, `TokenizerManager::default_manager`.
  IndexBuilder();
  IndexBuilder& schema(Schema schema);
  IndexBuilder& settings(IndexSettings settings);
  IndexBuilder& tokenizers(TokenizerManager tokenizers);
  // `InvalidArgument` "no schema passed", or a sort field that does not fit the schema.
  void validate() const;
  // The schema, or `IndexBuilderMissingArgument` "schema".
  Schema get_expect_schema() const;
  // `OpenDirectoryError` for a folder that is missing or not a folder, `IndexAlreadyExists` when
  // it holds "meta.json" (nothing is written then), the `validate` errors, then those of writing.
  Index create_in_dir(const std::string& path) const;

 private:
  std::optional<Schema> schema_;
  IndexSettings settings_;
  TokenizerManager tokenizers_;
};

// Checks the sort field of the settings: it must exist and be a single-valued fast field.
void validate_index_settings(const Schema& schema, const IndexSettings& settings);

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  Index& index() { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const Schema& schema() const { return index_.schema(); }
  const IndexSettings& settings() const { return index_.settings(); }
  void set_meta(SegmentMeta m) { meta_ = std::move(m); }

  // The component's file, through the managed directory (registered, with a footer):
  // `OpenWriteError` on failure.
  WritePtr open_write(SegmentComponent c);
  // The component's body (footer checked and stripped): `OpenReadError` on failure.
  FileSlice open_read(SegmentComponent c) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace quorva::lumivar
