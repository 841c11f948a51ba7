#include "isolate/context_slots.h"

namespace quorva::isolate {

namespace {
// Field 0 of a context's embedder data is the debugger's.
constexpr int kSlotTableField = 1;
}  // namespace

ContextId ContextId::of(v8::Local<v8::Context> context) {
  IsolateSlots& slots = detail::slots_of(context->GetIsolate());
  ContextSlotTables* tables = slots.get<ContextSlotTables>();
  if (tables == nullptr) {
    slots.set(ContextSlotTables());
    tables = slots.get<ContextSlotTables>();
  }
  return tables->id_of(context);
}

ContextId ContextSlotTables::id_of(v8::Local<v8::Context> context) {
  if (context->GetNumberOfEmbedderDataFields() > kSlotTableField) {
    if (auto* table =
            static_cast<Table*>(context->GetAlignedPointerFromEmbedderData(kSlotTableField))) {
      QUORVA_CHECK(table->marker != nullptr,
                   "assertion failed: context.set_slot(slot.clone()).is_none()");
      return ContextId(table->marker);
    }
  }
  auto* table = new Table();
  table->marker = std::make_shared<const ContextId::Marker>();
  table->owner = this;
  table->weak.Reset(context->GetIsolate(), context);
  table->weak.SetWeak(table, on_context_collected, v8::WeakCallbackType::kParameter);
  context->SetAlignedPointerInEmbedderData(kSlotTableField, table);
  tables_.insert(table);
  return ContextId(table->marker);
}

void ContextSlotTables::on_context_collected(const v8::WeakCallbackInfo<Table>& info) {
  Table* table = info.GetParameter();
  table->weak.Reset();
  table->owner->tables_.erase(table);
  delete table;
}

ContextSlotTables::~ContextSlotTables() {
  for (Table* table : tables_) {
    table->weak.Reset();
    delete table;
  }
}

}  // namespace quorva::isolate
