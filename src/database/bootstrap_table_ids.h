#pragma once
// The tablets of the two tables every other table depends on: `_tables` (with its number) and
// `_index`, in the root namespace of a table mapping. The system metadata model makes these
// from a table mapping; the write set and the commit order only compare tablet ids with them.
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database {

struct BootstrapTableIds {
  value::TabletIdAndTableNumber tables_id;
  value::TabletId index_id;

  bool is_tables_table(const value::TabletId& tablet) const {
    return tablet == tables_id.tablet_id;
  }
  bool is_index_table(const value::TabletId& tablet) const { return tablet == index_id; }
};

}  // namespace quorva::database
