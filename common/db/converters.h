#pragma once
// Private to the Firebird layer: how values cross a message buffer of the client library.
// The column types the handhelds see are decided here, and so is how a parameter's value is
// turned into the type the statement declared.

#include <firebird/Interface.h>

#include <string>
#include <vector>

#include "common/dataset.h"

namespace zb::db {

// One field of a message, as its metadata describes it.
struct SqlColumn {
  unsigned type = 0;  // SQL_xxx without the null bit
  int subType = 0;
  unsigned length = 0;  // bytes
  int scale = 0;
  unsigned charset = 0;
  unsigned offset = 0;
  unsigned nullOffset = 0;
};

// A message's fields, their data-set columns (output messages only) and its length.
struct Layout {
  std::vector<SqlColumn> fields;
  std::vector<Column> columns;
  unsigned length = 0;
};

Layout readLayout(Firebird::IMessageMetadata* meta, bool withNames);

// The value of field `f` of the message in `buf`; blobs are read through `att` in `tra`.
Value readValue(const SqlColumn& f, const unsigned char* buf, Firebird::IAttachment* att,
                Firebird::ITransaction* tra);

// Text sent for a parameter: strings in the connection's code page, other values as
// their usual text form.
std::string toWireText(const Value& v, unsigned charset);

// Writes `v` and its null flag into field `f` of the message in `buf`. `text` is
// toWireText(v) for text fields (unused for the others); blobs are created through `att` in
// `tra`. Throws when the value does not convert to the field's type.
void writeParameter(const SqlColumn& f, const Value& v, const std::string& text, unsigned char* buf,
                    Firebird::IAttachment* att, Firebird::ITransaction* tra);

}  // namespace zb::db
