#include "value/table_mapping.h"
#include "value/id_v6.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "errors/error_metadata.h"

namespace quorva::value {
namespace {
namespace table_mapping_test {

TabletId tablet(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = n;
  return TabletId{b};
}

TableName name(std::string_view s) { return TableName::from_str(s); }
TableNumber num(uint32_t n) { return TableNumber::try_from(n); }

const TableNamespace kGlobal = TableNamespace::global();
TableNamespace component(uint32_t table) {
  std::array<uint8_t, 16> id{};
  id.fill(0x11);
  return TableNamespace::by_component(ComponentId::child(table, id));
}

std::string error_text(auto&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "<no error>";
}

std::vector<TabletId> tablets_of(const std::vector<TabletEntry>& entries) {
  std::vector<TabletId> out;
  for (const auto& e : entries) out.push_back(e.tablet_id);
  return out;
}

const std::string kMissingA = "cannot find table TabletId(InternalId(AQAAAAAAAAAAAAAAAAAAAA))";

TEST(TableMapping, EmptyMappingFindsNothing) {
  TableMapping m;
  EXPECT_EQ(error_text([&] { m.tablet_name(tablet(1)); }), kMissingA);
  EXPECT_EQ(error_text([&] { m.tablet_number(tablet(1)); }), kMissingA);
  EXPECT_EQ(error_text([&] { m.tablet_namespace(tablet(1)); }), kMissingA);
  EXPECT_EQ(error_text([&] { m.get_table_metadata(tablet(1)); }), kMissingA);
  EXPECT_FALSE(m.id_exists(tablet(1)));
  EXPECT_FALSE(m.is_active(tablet(1)));
  EXPECT_FALSE(m.is_system_tablet(tablet(1)));
  EXPECT_TRUE(m.iter().empty());
  EXPECT_TRUE(m.iter_active_user_tables().empty());
  EXPECT_TRUE(m.iter_active_namespaces().empty());
  EXPECT_TRUE(m.namespaces_for_name(name("users")).empty());
  // A caller bug, refused without changing anything.
  EXPECT_EQ(error_text([&] { m.remove(tablet(1)); }), "AQAAAAAAAAAAAAAAAAAAAA does not exist");

  NamespacedTableMapping g = m.namespace_view(kGlobal);
  EXPECT_EQ(error_text([&] { g.id(name("users")); }), "cannot find table \"users\"");
  EXPECT_FALSE(g.id_if_exists(name("users")));
  EXPECT_TRUE(g.to_value(true).empty());
  EXPECT_FALSE(g.table_number_exists()(num(1)));
}

TEST(TableMapping, ReplacedTabletStaysKnownButInactive) {
  TableMapping m;
  m.insert(tablet(1), kGlobal, num(1), name("users"));
  m.insert(tablet(2), kGlobal, num(1), name("users"));

  EXPECT_FALSE(m.is_active(tablet(1)));
  EXPECT_TRUE(m.is_active(tablet(2)));
  EXPECT_EQ(tablets_of(m.iter()), (std::vector<TabletId>{tablet(1), tablet(2)}));
  EXPECT_EQ(tablets_of(m.iter_active_user_tables()), std::vector<TabletId>{tablet(2)});
  EXPECT_EQ(m.namespaces_for_name(name("users")), (std::vector<TableNamespace>{kGlobal, kGlobal}));
  EXPECT_EQ(m.namespace_view(kGlobal).id(name("users")),
            (TabletIdAndTableNumber{tablet(2), num(1)}));

  // Removing the active tablet does not bring the old one back.
  m.remove(tablet(2));
  NamespacedTableMapping g = m.namespace_view(kGlobal);
  EXPECT_FALSE(g.id_if_exists(name("users")));
  EXPECT_FALSE(g.name_by_number_if_exists(num(1)));
  EXPECT_FALSE(m.is_active(tablet(1)));
  EXPECT_TRUE(m.id_exists(tablet(1)));

  // Removing the inactive one leaves the (already empty) indexes alone; the namespace stays.
  m.remove(tablet(1));
  EXPECT_TRUE(m.iter().empty());
  EXPECT_EQ(m.iter_active_namespaces(), std::vector<TableNamespace>{kGlobal});
}

TEST(TableMapping, RemoveKeepsEntriesThatPointElsewhere) {
  TableMapping m;
  m.insert(tablet(1), kGlobal, num(1), name("users"));
  m.insert(tablet(2), kGlobal, num(2), name("users"));  // takes the name, not the number
  EXPECT_TRUE(m.is_active(tablet(1)));                  // still holds number 1
  m.remove(tablet(1));
  NamespacedTableMapping g = m.namespace_view(kGlobal);
  EXPECT_EQ(g.id(name("users")), (TabletIdAndTableNumber{tablet(2), num(2)}));
  EXPECT_FALSE(g.table_number_exists()(num(1)));
  EXPECT_TRUE(g.table_number_exists()(num(2)));
}

TEST(TableMapping, TabletInsertedAloneIsReachableOnlyById) {
  TableMapping m;
  m.insert_tablet(tablet(3), kGlobal, num(5), name("x"));
  EXPECT_TRUE(m.id_exists(tablet(3)));
  EXPECT_EQ(m.tablet_name(tablet(3)), name("x"));
  EXPECT_EQ(m.get_table_metadata(tablet(3)), (TabletMetadata{kGlobal, num(5), name("x")}));
  EXPECT_FALSE(m.is_active(tablet(3)));
  NamespacedTableMapping g = m.namespace_view(kGlobal);
  EXPECT_EQ(error_text([&] { g.id(name("x")); }), "cannot find table \"x\"");
  EXPECT_FALSE(g.table_number_exists()(num(5)));
  EXPECT_EQ(tablets_of(g.iter()), std::vector<TabletId>{tablet(3)});
  EXPECT_TRUE(g.iter_active_user_tables().empty());
  EXPECT_TRUE(g.to_value(true).empty());
}

TEST(TableMapping, RenamedTabletKeepsItsOldNameEntry) {
  TableMapping m;
  m.insert(tablet(1), kGlobal, num(1), name("users"));
  m.insert(tablet(1), kGlobal, num(1), name("people"));
  NamespacedTableMapping g = m.namespace_view(kGlobal);
  EXPECT_EQ(g.id(name("people")).tablet_id, tablet(1));
  EXPECT_EQ(g.id(name("users")).tablet_id, tablet(1));
  EXPECT_FALSE(g.tablet_matches_name(tablet(1), name("users")));
  EXPECT_TRUE(g.tablet_matches_name(tablet(1), name("people")));
  EXPECT_EQ(g.to_value(false).size(), 1u);
}

TEST(TableMapping, SystemTablesAndTheNumberToNameValue) {
  TableMapping m;
  m.insert(tablet(1), kGlobal, num(10), name("users"));
  m.insert(tablet(2), kGlobal, num(2), name("messages"));
  m.insert(tablet(3), kGlobal, num(3), name("_tables"));
  // Renumbered: the stale entry under 7 must not list it twice.
  m.insert(tablet(4), kGlobal, num(7), name("files"));
  m.insert(tablet(4), kGlobal, num(8), name("files"));
  EXPECT_TRUE(m.is_system_tablet(tablet(3)));
  EXPECT_FALSE(m.is_system_tablet(tablet(1)));
  EXPECT_EQ(tablets_of(m.iter_active_user_tables()),
            (std::vector<TabletId>{tablet(1), tablet(2), tablet(4)}));

  NamespacedTableMapping g = m.namespace_view(kGlobal);
  EXPECT_EQ(table_number_map_to_json(g.to_value(false)),
            R"({"2":"messages","8":"files","10":"users"})");
  EXPECT_EQ(table_number_map_to_json(g.to_value(true)),
            R"({"2":"messages","3":"_tables","8":"files","10":"users"})");
  EXPECT_TRUE(g.table_number_exists()(num(3)));  // system tables count
  EXPECT_TRUE(g.table_number_exists()(num(7)));  // the index alone decides
  EXPECT_EQ(g.number_to_name()(num(2)), name("messages"));
  EXPECT_EQ(error_text([&] { g.number_to_name()(num(99)); }), "cannot find table TableNumber(99)");
  EXPECT_EQ(g.name_to_id()(name("users")), (TabletIdAndTableNumber{tablet(1), num(10)}));
  EXPECT_EQ(error_text([&] { g.name_to_id()(name("nope")); }), "cannot find table \"nope\"");
}

TEST(TableMapping, LooksUpPerNamespace) {
  const TableNamespace comp = component(5);
  const TableNamespace other = component(6);
  TableMapping m;
  m.insert(tablet(1), kGlobal, num(1), name("users"));
  m.insert(tablet(2), comp, num(1), name("users"));
  m.insert(tablet(3), comp, num(7), name("docs"));

  NamespacedTableMapping g = m.namespace_view(kGlobal);
  NamespacedTableMapping c = m.namespace_view(comp);
  EXPECT_EQ(g.id(name("users")).tablet_id, tablet(1));
  EXPECT_EQ(c.id(name("users")).tablet_id, tablet(2));
  EXPECT_FALSE(g.name_exists(name("docs")));
  EXPECT_TRUE(c.name_exists(name("docs")));
  EXPECT_EQ(c.id_and_number_if_exists(name("docs")), (TabletIdAndTableNumber{tablet(3), num(7)}));
  EXPECT_EQ(g.name_by_number_if_exists(num(1)), name("users"));
  EXPECT_FALSE(g.name_by_number_if_exists(num(7)));
  EXPECT_FALSE(g.table_number_exists()(num(7)));  // only the component uses 7
  EXPECT_TRUE(g.is_active(tablet(1)));
  EXPECT_FALSE(g.is_active(tablet(3)));
  EXPECT_EQ(tablets_of(c.iter()), (std::vector<TabletId>{tablet(2), tablet(3)}));
  EXPECT_EQ(m.namespaces_for_name(name("users")), (std::vector<TableNamespace>{kGlobal, comp}));
  EXPECT_EQ(m.iter_active_namespaces(), (std::vector<TableNamespace>{kGlobal, comp}));

  // A namespace without tables is empty, yet answers for tablets of any namespace.
  NamespacedTableMapping o = m.namespace_view(other);
  EXPECT_TRUE(o.iter().empty());
  EXPECT_TRUE(o.to_value(true).empty());
  EXPECT_EQ(o.tablet_name(tablet(3)), name("docs"));
  EXPECT_TRUE(o.tablet_matches_name(tablet(1), name("users")));
  EXPECT_EQ(error_text([&] { o.tablet_name(tablet(9)); }),
            "cannot find table TabletId(InternalId(CQAAAAAAAAAAAAAAAAAAAA))");

  // Namespaces: Global first, then components by id.
  EXPECT_LT(kGlobal, comp);
  EXPECT_LT(comp, other);
  EXPECT_EQ(kGlobal.debug_string(), "Global");
  EXPECT_EQ(comp.debug_string(),
            "ByComponent(Child(" + *component_id_text(*comp.component_id()) + "))");
}

TEST(TableMapping, CopiesAreUnaffectedByLaterUpdates) {
  // Enough tables that the maps have inner nodes, so updates copy shared paths.
  TableMapping m;
  for (uint8_t i = 1; i <= 200; ++i) {
    m.insert(tablet(i), i % 2 ? kGlobal : component(3), num(i), name("t" + std::to_string(i)));
  }
  TableMapping before = m;
  NamespacedTableMapping view_before = m.namespace_view(kGlobal);

  m.remove(tablet(1));
  m.insert(tablet(201), kGlobal, num(3), name("t3"));  // takes over t3's name and number
  m.insert(tablet(202), component(3), num(500), name("fresh"));

  EXPECT_EQ(before.num_tablets(), 200u);
  EXPECT_TRUE(before.is_active(tablet(1)));
  EXPECT_TRUE(before.is_active(tablet(3)));
  EXPECT_FALSE(before.id_exists(tablet(201)));
  EXPECT_EQ(view_before.id(name("t3")).tablet_id, tablet(3));
  EXPECT_EQ(view_before.id(name("t1")).tablet_id, tablet(1));
  EXPECT_FALSE(before.namespace_view(component(3)).name_exists(name("fresh")));
  EXPECT_TRUE(before.tablet_map().check_invariants());

  EXPECT_EQ(m.num_tablets(), 201u);
  EXPECT_FALSE(m.is_active(tablet(3)));
  EXPECT_EQ(m.namespace_view(kGlobal).id(name("t3")).tablet_id, tablet(201));
  EXPECT_FALSE(m.namespace_view(kGlobal).id_if_exists(name("t1")));
  EXPECT_TRUE(m.namespace_view(component(3)).name_exists(name("fresh")));
  EXPECT_TRUE(m.tablet_map().check_invariants());
}

TEST(TableMapping, CopiesUpdatedOnSeveralThreads) {
  TableMapping base;
  for (uint8_t i = 1; i <= 100; ++i) {
    base.insert(tablet(i), kGlobal, num(i), name("t" + std::to_string(i)));
  }
  std::vector<std::thread> threads;
  std::vector<size_t> sizes(4);
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      TableMapping mine = base;
      for (uint8_t i = 1; i <= 100; ++i) {
        if (static_cast<size_t>(i % 4) == t) mine.remove(tablet(i));
      }
      sizes[t] = mine.iter_active_user_tables().size();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t n : sizes) EXPECT_EQ(n, 75u);
  EXPECT_EQ(base.iter_active_user_tables().size(), 100u);
}

TEST(TableMapping, TableDoesNotExistMetadata) {
  errors::ErrorMetadata md = table_does_not_exist(name("users"));
  EXPECT_TRUE(md.code.is(errors::ErrorCode::Kind::BadRequest));
  EXPECT_EQ(md.short_msg, "TableDoesNotExist");
  EXPECT_EQ(md.msg, "Table 'users' not found");
}

}  // namespace table_mapping_test
}  // namespace
}  // namespace quorva::value
