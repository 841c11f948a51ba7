#pragma once
// Opening and creating the engine indexes of text indexes. A text field names `quorva_en`, and a
// field whose analyzer is not registered is indexed (and searched) with no token at all, silently;
// so every engine index of a text index is built or opened through these, which register the
// analyzer on the index before anything reads or writes it.
#include <string>

#include "lumivar/core/index.h"
#include "lumivar/schema/schema.h"

namespace quorva::text_search {

// Registers `quorva_en` on the index's analyzer registry (shared by every copy of the index).
void register_quorva_en(const lumivar::Index& index);

// An index created in an existing folder without "meta.json"; errors are `LumivarError`s.
lumivar::Index create_text_index_in_dir(const std::string& path, lumivar::Schema schema);
// The index of an existing folder.
lumivar::Index open_text_index_in_dir(const std::string& path);

}  // namespace quorva::text_search
