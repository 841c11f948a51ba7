#include "text_search/text_index.h"

#include "text_search/quorva_en.h"

namespace quorva::text_search {

void register_quorva_en(const lumivar::Index& index) {
  index.tokenizers().register_analyzer(kQuorvaEnName, quorva_en());
}

lumivar::Index create_text_index_in_dir(const std::string& path, lumivar::Schema schema) {
  lumivar::TokenizerManager tokenizers = lumivar::TokenizerManager::default_manager();
  tokenizers.register_analyzer(kQuorvaEnName, quorva_en());
  return lumivar::IndexBuilder()
      .schema(std::move(schema))
      .tokenizers(std::move(tokenizers))
      .create_in_dir(path);
}

lumivar::Index open_text_index_in_dir(const std::string& path) {
  lumivar::Index index = lumivar::Index::open_in_dir(path);
  register_quorva_en(index);
  return index;
}

}  // namespace quorva::text_search
