#include "database/component_registry.h"

#include <gtest/gtest.h>

#include "common/component_refs/component_id_text.h"
#include "common/index/index_key.h"
#include "database/tests/test_util.h"

namespace quorva::database {
namespace {
namespace component_registry_test {

using namespace testing;  // NOLINT
using common::components::ComponentType;
using common::document::ResolvedDocument;
using common::types::TabletIndexName;

const value::TabletId kComponents = tablet(0x40);

value::TableMapping mapping() {
  value::TableMapping m;
  m.insert(kComponents, value::TableNamespace::global(), value::TableNumber::try_from(40),
           value::TableName::from_str("_components"));
  m.insert(tablet(0x10), value::TableNamespace::global(), value::TableNumber::try_from(10001),
           value::TableName::from_str("users"));
  return m;
}

value::ResolvedDocumentId component_id(uint8_t fill) { return doc_id(0x40, 40, fill); }
value::DeveloperDocumentId definition_id(uint8_t fill) {
  return doc_id(0x41, 41, fill).developer_id;
}

ResolvedDocument app(uint8_t fill) {
  return doc(component_id(fill),
             ComponentMetadata{definition_id(1), ComponentType{ComponentType::App{}},
                               common::components::ComponentState::Active, std::nullopt}
                 .to_object());
}

ResolvedDocument child(uint8_t fill, uint8_t parent, std::string_view name,
                       uint8_t definition = 2) {
  ComponentType::ChildComponent c{
      component_id(parent).developer_id, ComponentName::from_str(name), {}, {}};
  return doc(component_id(fill),
             ComponentMetadata{definition_id(definition), ComponentType{std::move(c)},
                               common::components::ComponentState::Active, std::nullopt}
                 .to_object());
}

ComponentId cid(uint8_t fill) {
  return common::components::component_id_from_developer_id(component_id(fill).developer_id);
}

ComponentPath path(std::string_view text) { return ComponentPath::from_str(text); }

// The tree: app 1; 2 = "a" under 1; 3 = "b" under 2; 4 = "c" under 3; 5 = "z" under 1.
ComponentRegistry tree() {
  auto m = mapping();
  ComponentRegistry r = ComponentRegistry::bootstrap(m, {});
  for (const auto& d :
       {app(1), child(2, 1, "a"), child(3, 2, "b"), child(4, 3, "c"), child(5, 1, "z")}) {
    r.update(m, d.id(), nullptr, &d);
  }
  return r;
}

const IndexReads* reads_of(const TransactionReadSet& reads, std::string_view descriptor) {
  const auto& indexed = reads.read_set().indexed();
  auto name = descriptor == "by_id" ? TabletIndexName::by_id(kComponents)
                                    : TabletIndexName::create(kComponents, descriptor);
  auto it = indexed.find(name);
  return it == indexed.end() ? nullptr : &it->second;
}

// Whether the recorded reads of the index cover document `d`'s key in it.
bool covers(const IndexReads& entry, const ResolvedDocument& d) {
  auto key = common::index::index_key_bytes(d.value(), entry.fields.fields(), d.id().developer_id);
  return entry.intervals.contains(key.as_span());
}

TEST(ComponentRegistry, Writes) {
  auto m = mapping();
  ComponentRegistry r = tree();
  // Another table: no change, whatever the document holds.
  auto user = doc(doc_id(0x10, 10001, 1), O({{"x", I(1)}}));
  EXPECT_FALSE(r.begin_update(m, user.id(), nullptr, &user).change());

  // An insert of a registered id, a delete of an unknown one, an old version the registry never
  // saw: all refused, nothing changed.
  const std::string condition =
      "Condition failed: `self.components.get(&id.developer_id) == old_component.as_ref()`";
  auto again = child(2, 1, "a");
  auto unknown = child(9, 1, "q");
  auto stale = child(2, 1, "renamed");
  auto replacement = child(2, 1, "b");
  for (auto [old_doc, new_doc] :
       std::vector<std::pair<const ResolvedDocument*, const ResolvedDocument*>>{
           {nullptr, &again}, {&unknown, nullptr}, {&stale, &replacement}}) {
    Caught caught = catch_error([&] { r.begin_update(m, again.id(), old_doc, new_doc); });
    EXPECT_EQ(caught.message.rfind(condition, 0), 0u) << caught.message;
  }
  EXPECT_EQ(r.components().size(), 5u);
  // A document that is no component record: the parse error.
  auto junk = doc(component_id(9), O({{"x", I(1)}}));
  EXPECT_THROW(r.begin_update(m, junk.id(), nullptr, &junk), errors::Error);

  // Prepared but not applied: nothing changes; applied: the rename takes effect.
  TransactionReadSet reads;
  auto current = child(2, 1, "a");
  {
    auto update = r.begin_update(m, current.id(), &current, &replacement);
    ASSERT_TRUE(update.change());
    EXPECT_EQ(r.get_component_path(cid(4), reads), path("a/b/c"));
  }
  ComponentRegistry copy = r;
  r.update(m, current.id(), &current, &replacement);
  EXPECT_EQ(r.get_component_path(cid(4), reads), path("b/b/c"));
  EXPECT_EQ(copy.get_component_path(cid(4), reads), path("a/b/c"));
  // Delete.
  auto leaf = child(4, 3, "c");
  r.update(m, leaf.id(), &leaf, nullptr);
  EXPECT_EQ(r.get_component_path(cid(4), reads), std::nullopt);
  EXPECT_EQ(r.components().size(), 4u);
}

TEST(ComponentRegistry, ResolvePathRecordsOnePrefixPerStep) {
  ComponentRegistry r = tree();
  {
    TransactionReadSet reads;
    ComponentDocument root = r.resolve_path(ComponentPath::root(), reads);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->id(), component_id(1));
    const IndexReads* entry = reads_of(reads, "by_parent_and_name");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(reads.read_set().indexed().size(), 1u);
    EXPECT_EQ(entry->interval_count(), 1u);
    EXPECT_EQ(entry->fields.len(), 2u);
    EXPECT_TRUE(covers(*entry, app(1)));
    EXPECT_TRUE(covers(*entry, app(0x77)));  // any other root
    EXPECT_FALSE(covers(*entry, child(2, 1, "a")));
    EXPECT_EQ(reads.num_intervals(), 0u);
  }
  {
    TransactionReadSet reads;
    ComponentDocument doc = r.resolve_path(path("a/b"), reads);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->id(), component_id(3));
    const IndexReads* entry = reads_of(reads, "by_parent_and_name");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->interval_count(), 3u);
    EXPECT_TRUE(covers(*entry, child(2, 1, "a")));
    EXPECT_TRUE(covers(*entry, child(3, 2, "b")));
    // Another document of the same parent and name would change the answer: it is covered.
    EXPECT_TRUE(covers(*entry, child(0x60, 2, "b")));
    EXPECT_FALSE(covers(*entry, child(5, 1, "z")));
    EXPECT_FALSE(covers(*entry, child(4, 3, "c")));
  }
  {
    TransactionReadSet reads;
    EXPECT_EQ(r.resolve_path(path("a/nope/c"), reads), nullptr);
    // The missing step ends it: root, "a", "nope".
    EXPECT_EQ(reads_of(reads, "by_parent_and_name")->interval_count(), 3u);
  }
  // No App document: the root path resolves to none.
  ComponentRegistry empty = ComponentRegistry::bootstrap(mapping(), {});
  TransactionReadSet reads;
  EXPECT_EQ(empty.resolve_path(ComponentPath::root(), reads), nullptr);
  EXPECT_EQ(reads_of(reads, "by_parent_and_name")->interval_count(), 1u);
}

TEST(ComponentRegistry, PathsToIds) {
  ComponentRegistry r = tree();
  TransactionReadSet reads;
  auto root = r.component_path_to_ids(ComponentPath::root(), reads);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->first.is_root());
  EXPECT_TRUE(root->second.is_root());
  EXPECT_TRUE(reads.read_set().indexed().empty());

  auto ids = r.component_path_to_ids(path("a/b"), reads);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first,
            common::components::component_definition_id_from_developer_id(definition_id(2)));
  EXPECT_EQ(ids->second, cid(3));
  EXPECT_FALSE(r.component_path_to_ids(path("x"), reads));
}

TEST(ComponentRegistry, ComponentPaths) {
  ComponentRegistry r = tree();
  {
    TransactionReadSet reads;
    EXPECT_EQ(r.get_component_path(ComponentId::root(), reads), ComponentPath::root());
    EXPECT_TRUE(reads.read_set().indexed().empty());
  }
  {
    // Three levels deep: three children and the root document, one `by_id` key each.
    TransactionReadSet reads;
    EXPECT_EQ(r.get_component_path(cid(4), reads), path("a/b/c"));
    const IndexReads* entry = reads_of(reads, "by_id");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->interval_count(), 4u);
    for (const auto& d : {app(1), child(2, 1, "a"), child(3, 2, "b"), child(4, 3, "c")}) {
      EXPECT_TRUE(covers(*entry, d));
    }
    EXPECT_FALSE(covers(*entry, child(5, 1, "z")));
  }
  // The App document's own path is the root's.
  TransactionReadSet reads;
  EXPECT_EQ(r.get_component_path(cid(1), reads), ComponentPath::root());

  // Broken chains: a missing parent, and parents that point at each other.
  auto m = mapping();
  for (const auto& d : {child(6, 0x50, "orphan"), child(7, 8, "x"), child(8, 7, "y")}) {
    r.update(m, d.id(), nullptr, &d);
  }
  for (uint8_t broken : {6, 7}) {
    EXPECT_EQ(r.get_component_path(cid(broken), reads), std::nullopt);
    Caught caught = catch_error([&] { r.must_component_path(cid(broken), reads); });
    EXPECT_EQ(caught.message,
              "Component " + common::components::debug_string(cid(broken)) + " not found");
  }
  EXPECT_EQ(r.must_component_path(cid(3), reads), path("a/b"));

  TransactionReadSet all_reads;
  std::map<ComponentId, ComponentPath> all = r.all_component_paths(all_reads);
  std::map<ComponentId, ComponentPath> expected{{ComponentId::root(), ComponentPath::root()},
                                                {cid(2), path("a")},
                                                {cid(3), path("a/b")},
                                                {cid(4), path("a/b/c")},
                                                {cid(5), path("z")}};
  EXPECT_EQ(all, expected);
  EXPECT_TRUE(reads_of(all_reads, "by_id")->intervals.is_all());

  // Without any component: only the root, and the whole-index read.
  ComponentRegistry empty = ComponentRegistry::bootstrap(m, {});
  TransactionReadSet empty_reads;
  std::map<ComponentId, ComponentPath> only_root{{ComponentId::root(), ComponentPath::root()}};
  EXPECT_EQ(empty.all_component_paths(empty_reads), only_root);
  EXPECT_TRUE(reads_of(empty_reads, "by_id")->intervals.is_all());
}

TEST(ComponentRegistry, Children) {
  ComponentRegistry r = tree();
  TransactionReadSet reads;
  std::vector<ComponentDocument> children =
      r.component_children(component_id(1).developer_id, reads);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->id(), component_id(2));
  EXPECT_EQ(children[1]->id(), component_id(5));
  const IndexReads* entry = reads_of(reads, "by_parent_and_name");
  ASSERT_NE(entry, nullptr);
  // Any child of that parent, whatever its name; nothing else.
  EXPECT_TRUE(covers(*entry, child(0x61, 1, "new")));
  EXPECT_FALSE(covers(*entry, child(3, 2, "b")));
  EXPECT_FALSE(covers(*entry, app(1)));
  EXPECT_TRUE(r.component_children(component_id(4).developer_id, reads).empty());
}

TEST(ComponentRegistry, Bootstrap) {
  // No `_components` table: the mapping's error.
  value::TableMapping bare;
  EXPECT_THROW(ComponentRegistry::bootstrap(bare, {}), errors::Error);

  std::vector<ParsedComponentDocument> loaded;
  for (const auto& d : {app(1), child(2, 1, "a"), child(2, 1, "later")}) {
    loaded.push_back(common::document::parse_document<ComponentMetadata>(d));
  }
  ComponentRegistry r = ComponentRegistry::bootstrap(mapping(), std::move(loaded));
  EXPECT_EQ(r.components_tablet(), kComponents);
  EXPECT_EQ(r.components().size(), 2u);
  TransactionReadSet reads;
  EXPECT_EQ(r.get_component_path(cid(2), reads), path("later"));
}

}  // namespace component_registry_test
}  // namespace
}  // namespace quorva::database
