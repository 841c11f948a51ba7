#pragma once
// The database's own name of a document, and a document named both ways.
//
// - `InternalDocumentId`: the tablet that stores the document and its internal id. Text: the
//   tablet id text, "|", the internal id text (45 characters).
// - `ResolvedDocumentId`: the tablet id together with the public id (value/id_v6.h).
#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "value/id_v6.h"
#include "value/internal_id.h"
#include "value/table_name.h"

namespace quorva::value {

class QuorvaValue;

class InternalDocumentId {
 public:
  InternalDocumentId(TabletId table, InternalId internal_id)
      : table_(table), internal_id_(internal_id) {}

  const TabletId& table() const noexcept { return table_; }
  const InternalId& internal_id() const noexcept { return internal_id_; }

  // Reads "<tablet id>|<internal id>", splitting at the first "|". Any failure is raised with
  // error metadata BadRequest / "InvalidId" / "Id `<text>` was invalid." around the inner error
  // ("Document IDs must contain '|'" or the internal id's own).
  static InternalDocumentId from_str(std::string_view text);

  // Display, developer form and owned text alike: the text form.
  std::string to_string() const;
  std::string display() const { return to_string(); }
  std::string debug_string() const { return to_string(); }
  friend std::ostream& operator<<(std::ostream& os, const InternalDocumentId& id) {
    return os << id.to_string();
  }

  friend auto operator<=>(const InternalDocumentId&, const InternalDocumentId&) = default;
  friend bool operator==(const InternalDocumentId&, const InternalDocumentId&) = default;

 private:
  TabletId table_;
  InternalId internal_id_;
};

struct ResolvedDocumentId {
  TabletId tablet_id;
  DeveloperDocumentId developer_id;

  InternalDocumentId internal_document_id() const {
    return InternalDocumentId(tablet_id, developer_id.internal_id());
  }

  // The String value of the public id text.
  QuorvaValue to_value() const;
  // The public id text.
  std::string display() const { return developer_id.encode(); }
  // ResolvedDocumentId { tablet_id: TabletId(InternalId(…)), developer_id: <public id text> }.
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const ResolvedDocumentId& id) {
    return os << id.debug_string();
  }

  friend auto operator<=>(const ResolvedDocumentId&, const ResolvedDocumentId&) = default;
  friend bool operator==(const ResolvedDocumentId&, const ResolvedDocumentId&) = default;
};

}  // namespace quorva::value
