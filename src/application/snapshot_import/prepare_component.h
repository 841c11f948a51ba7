#pragma once
// Making sure the component an imported table names exists before its table is prepared: the
// root component, or child components created unmounted one level at a time (the parent first),
// each as the system identity. A component created here stays unmounted until a push mounts it.
//
// A child takes two commits: its namespace with its system tables, then its definition and its
// `_components` row. A failure between them leaves a namespace without a component row; a later
// call for the same path creates another namespace and row. Commits are not retried: a conflict is
// returned to the caller, and components created by earlier commits stay.
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "common/runtime/runtime.h"
#include "database/database.h"

namespace quorva::application::snapshot_import {

// The id of the component at `path`, created (with any missing ancestors) when there is none.
// Writes nothing for an existing component. Fails with "{} not found in
// create_unmounted_component" (the parent path's debug form) when the parent disappears before
// the child's row is written.
runtime::Future<common::components::ComponentId> prepare_component_for_import(
    const database::Database& db, common::components::ComponentPath path);

}  // namespace quorva::application::snapshot_import
