/*
 * Prepares, runs and reads Firebird statements. The prepare calls turn :NAME markers into ?,
 * convert the text to Latin-1 and either prepare it or take a kept one from the attachment's
 * statement cache, then wrap the Prepared in a Statement that holds one Value per input field.
 * Both execute and open build the input message from those values. execute runs the statement and
 * keeps its returned values and affected rows, walking a select for its side effects. open hands
 * out a Cursor that shares the Prepared and converts each fetched row. At destruction a Statement
 * hands its Prepared back to the cache unless a Cursor still shares it.
 */
#include "common/db/statement.h"

#include <firebird/Interface.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/db/attachment.h"
#include "common/db/converters.h"
#include "common/db/firebird_internal.h"
#include "common/text.h"

namespace zb::db {

using namespace Firebird;

namespace {

// SQL text with `:NAME` markers turned into `?`; names in marker order, upper-cased.
struct ParsedSql {
  std::string sql;
  std::vector<std::string> names;
};

// Quoted text and comments are copied as they are, so markers inside them are not parameters. "A =
// :id AND B = ':x'" gives "A = ? AND B = ':x'" with the names {"ID"}. A name used twice appears
// twice in names.
ParsedSql parseNamedParameters(std::string_view in) {
  ParsedSql out;
  out.sql.reserve(in.size());
  auto identChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  };
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (c == '\'' || c == '"') {  // literal or quoted identifier, doubled quotes inside
      std::size_t j = i + 1;
      while (j < in.size()) {
        if (in[j] == c) {
          // A doubled quote stays inside the literal, so 'it''s' is read as one literal; an
          // unclosed quote runs to the end.
          if (j + 1 < in.size() && in[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      out.sql.append(in.substr(i, j - i));
      i = j;
    } else if (c == '-' && i + 1 < in.size() && in[i + 1] == '-') {
      const std::size_t j = std::min(in.find('\n', i), in.size());
      out.sql.append(in.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      const std::size_t e = in.find("*/", i + 2);
      const std::size_t j = e == std::string_view::npos ? in.size() : e + 2;
      out.sql.append(in.substr(i, j - i));
      i = j;
    } else if (c == ':' && i + 1 < in.size() && identChar(in[i + 1]) &&
               !(in[i + 1] >= '0' && in[i + 1] <= '9')) {
      std::size_t j = i + 1;
      while (j < in.size() && identChar(in[j])) ++j;
      out.names.push_back(toUpperAscii(in.substr(i + 1, j - i - 1)));
      out.sql += '?';
      i = j;
    } else {
      out.sql += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

struct Statement::Impl {
  std::shared_ptr<Handle> handle;
  std::shared_ptr<Prepared> p;
  std::vector<std::string> names;  // parameter names by position (empty when positional)
  // Indexed by input field; set writes into it and buildInput reads it.
  std::vector<Value> params;
  std::vector<Value> returned;
  std::uint64_t affected = 0;

  ~Impl() {
    // Not while a cursor of it is still open: that one frees it at its end.
    if (p && p.use_count() == 1) handle->statements.put(std::move(p), handle->attached());
  }

  // Builds the input message. Text longer than the declared parameter is sent with a
  // longer declared length, so the database itself decides (and reports) truncation.
  std::vector<unsigned char> buildInput(ITransaction* tra, IMessageMetadata*& meta) {
    Status st;
    meta = p->inMeta;
    // Both paths hand the caller a reference to release, so the declared metadata gets an extra
    // one here.
    meta->addRef();
    const std::size_t n = p->in.fields.size();
    std::vector<std::string> texts(n);
    bool widen = false;
    for (std::size_t i = 0; i < n; ++i) {
      const SqlColumn& f = p->in.fields[i];
      // Null values need no text, and their entries in texts stay empty.
      if (isNull(params[i])) continue;
      if (f.type == SQL_TEXT || f.type == SQL_VARYING) {
        texts[i] = toWireText(params[i], f.charset);
        // Any CHAR field, or any text longer than its field, widens every text field. For example,
        // a 12-byte value for a VARCHAR(10) field makes all text fields VARCHAR of their own
        // lengths.
        if (texts[i].size() > f.length || f.type == SQL_TEXT) widen = true;
      }
    }
    Layout layout;
    const Layout* use = &p->in;
    if (widen) {
      // Send every text as VARCHAR of its own length: no blank padding, no client-side cut.
      IMetadataBuilder* b = p->inMeta->getBuilder(st.get());
      st.check();
      for (std::size_t i = 0; i < n; ++i) {
        const SqlColumn& f = p->in.fields[i];
        if (f.type != SQL_TEXT && f.type != SQL_VARYING) continue;
        // In Firebird's type codes an odd value marks a nullable type, so SQL_VARYING + 1 is a
        // nullable VARCHAR.
        b->setType(st.get(), static_cast<unsigned>(i), SQL_VARYING + 1);
        b->setLength(st.get(), static_cast<unsigned>(i),
                     static_cast<unsigned>(std::max<std::size_t>(texts[i].size(), 1)));
      }
      IMessageMetadata* m = b->getMetadata(st.get());
      b->release();
      st.check();
      meta->release();
      meta = m;
      // Offsets shift with the new lengths, so the layout is read again from the rebuilt metadata.
      layout = readLayout(meta, false);
      use = &layout;
    }
    std::vector<unsigned char> buf(use->length);
    for (std::size_t i = 0; i < n; ++i)
      writeParameter(use->fields[i], params[i], texts[i], buf.data(), handle->att, tra);
    return buf;
  }

  IAttachment* att() const {
    if (!handle || !handle->att) throw notConnected(handle);
    return handle->att;
  }
};

struct Cursor::Impl {
  std::shared_ptr<Handle> handle;
  // Sharing it keeps the Statement's destructor from returning it to the cache while rows are
  // still fetched.
  std::shared_ptr<Prepared> prepared;  // not used again while the cursor is open
  ITransaction* tra = nullptr;
  IResultSet* rs = nullptr;
  const Layout* out = nullptr;
  std::vector<unsigned char> buf;
  // The last blob read in each column: rows of one record joined to several others carry the
  // same blob, read once (a round trip or more each over the network).
  std::vector<std::optional<std::pair<ISC_QUAD, Value>>> lastBlob;

  ~Impl() {
    if (rs) {
      Status st;
      // A successful close also frees the result set; release is needed only when close failed or
      // was not attempted because the attachment is gone.
      if (handle && handle->att) rs->close(st.get());
      if (!handle || !handle->att || st.failed()) rs->release();
    }
  }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

Statement Attachment::prepare(Transaction& tr, std::string_view sql) {
  return prepareNamed(tr, sql, false);
}

Statement Attachment::prepareKept(Transaction& tr, std::string_view sql) {
  return prepareNamed(tr, sql, true);
}

Statement Attachment::prepareNamed(Transaction& tr, std::string_view sql, bool keep) {
  ParsedSql parsed = parseNamedParameters(sql);
  Statement s = prepareText(tr, parsed.sql, keep);
  // Names are kept only when the marker count matches the server's parameter count; otherwise only
  // positional set works, and a named set throws "not found".
  if (parsed.names.size() == s.impl_->params.size()) s.impl_->names = std::move(parsed.names);
  return s;
}

Statement Attachment::preparePositional(Transaction& tr, std::string_view sql) {
  return prepareText(tr, sql, false);
}

Statement Attachment::prepareText(Transaction& tr, std::string_view sql, bool keep) {
  if (!isOpen()) throw notConnected(handle_);
  if (!tr.active()) throw Error("transaction is not active");
  auto impl = std::make_unique<Statement::Impl>();
  impl->handle = handle_;
  // The server receives the Latin-1 text, and the kept-statement cache is looked up by that same
  // text.
  std::string latin = utf8ToLatin1(sql);
  if (keep) impl->p = handle_->statements.take(latin);
  if (!impl->p) {
    auto p = std::make_shared<Prepared>();
    p->handle = handle_.get();
    p->preparedAt = std::chrono::steady_clock::now();
    // Records the cache's schema generation when the statement is prepared.
    p->schemaGeneration = handle_->statements.generation();
    Status st;
    // Uses SQL dialect 3; the prefetch flag fetches the statement's metadata together with the
    // prepare.
    p->stmt = handle_->att->prepare(st.get(), static_cast<ITransaction*>(tr.tra_),
                                    static_cast<unsigned>(latin.size()), latin.c_str(), 3,
                                    IStatement::PREPARE_PREFETCH_METADATA);
    st.check();
    p->sql = std::move(latin);
    p->type = p->stmt->getType(st.get());
    st.check();
    p->inMeta = p->stmt->getInputMetadata(st.get());
    st.check();
    p->in = readLayout(p->inMeta, false);
    p->outMeta = p->stmt->getOutputMetadata(st.get());
    st.check();
    p->out = readLayout(p->outMeta, true);
    // Only plain SELECTs are marked as kept, even when prepareKept was used.
    p->keep = keep && (p->type == isc_info_sql_stmt_select);
    impl->p = std::move(p);
  }
  // One default Value per input field; set overwrites these values and clearParameters restores
  // them.
  impl->params.assign(impl->p->in.fields.size(), Value{});
  return Statement(std::move(impl));
}

std::size_t Statement::parameterCount() const {
  return impl_->params.size();
}

Statement& Statement::set(std::string_view name, const Value& value) {
  const std::string upper = toUpperAscii(name);
  bool found = false;
  for (std::size_t i = 0; i < impl_->names.size(); ++i)
    if (impl_->names[i] == upper) {
      impl_->params[i] = value;
      found = true;
    }
  // Names are compared upper-cased, matching how parseNamedParameters stored them.
  if (!found) throw Error("Parameter '" + std::string(name) + "' not found");
  return *this;
}

Statement& Statement::set(std::size_t index, const Value& value) {
  if (index >= impl_->params.size())
    throw Error("parameter index " + std::to_string(index) + " out of range");
  impl_->params[index] = value;
  return *this;
}

void Statement::clearParameters() {
  std::fill(impl_->params.begin(), impl_->params.end(), Value{});
}

bool Statement::hasParameter(std::string_view name) const {
  const std::string upper = toUpperAscii(name);
  return std::find(impl_->names.begin(), impl_->names.end(), upper) != impl_->names.end();
}

const std::vector<Column>& Statement::columns() const {
  return impl_->p->out.columns;
}

void Statement::execute(Transaction& tr) {
  if (!tr.active()) throw Error("transaction is not active");
  auto* tra = static_cast<ITransaction*>(tr.tra_);
  IAttachment* att = impl_->att();
  IMessageMetadata* inMeta = nullptr;
  std::vector<unsigned char> inBuf = impl_->buildInput(tra, inMeta);
  Status st;
  // Cleared before running, so values from an earlier execution never remain.
  impl_->returned.clear();
  if (impl_->p->type == isc_info_sql_stmt_select ||
      impl_->p->type == isc_info_sql_stmt_select_for_upd) {
    // A select run for its side effects (a selectable procedure that writes): walk it.
    IResultSet* rs =
        impl_->p->stmt->openCursor(st.get(), tra, inMeta, inBuf.data(), impl_->p->outMeta, 0);
    inMeta->release();
    st.check();
    std::vector<unsigned char> outBuf(impl_->p->out.length);
    bool first = true;
    // Only the first row's values are kept; later rows are fetched and discarded.
    while (rs->fetchNext(st.get(), outBuf.data()) == IStatus::RESULT_OK) {
      if (first) {
        for (const SqlColumn& f : impl_->p->out.fields)
          impl_->returned.push_back(readValue(f, outBuf.data(), att, tra));
        first = false;
      }
    }
    // On a fetch error the result set is released rather than closed, and the error is then
    // raised.
    if (st.failed()) {
      rs->release();
      st.check();
    }
    rs->close(st.get());
    st.check();
    impl_->affected = 0;
    return;
  }
  if (isDdl()) {
    // Kept statements would hold what the definition may change; those prepared until its
    // transaction ends are not kept either.
    impl_->handle->statements.schemaChanged();
    impl_->handle->schemaChanging = true;
  }
  std::vector<unsigned char> outBuf(impl_->p->out.length);
  // When the statement has no output fields, no output message or buffer is passed.
  ITransaction* after =
      impl_->p->stmt->execute(st.get(), tra, inMeta, inBuf.data(),
                              impl_->p->out.fields.empty() ? nullptr : impl_->p->outMeta,
                              impl_->p->out.fields.empty() ? nullptr : outBuf.data());
  inMeta->release();
  st.check();
  if (after != tra) {
    // COMMIT/ROLLBACK sent as text ended the transaction behind our back.
    tr.tra_ = after;
  }
  // `after` can be null once a COMMIT sent as text has ended the transaction, so reads fall back
  // to `tra`.
  for (const SqlColumn& f : impl_->p->out.fields)
    impl_->returned.push_back(readValue(f, outBuf.data(), att, after ? after : tra));
  // A failure to read the count is not raised; affectedRows then reports 0.
  impl_->affected = impl_->p->stmt->getAffectedRecords(st.get());
  if (st.failed()) impl_->affected = 0;
}

const std::vector<Value>& Statement::returned() const {
  return impl_->returned;
}

const Value& Statement::returned(std::string_view column) const {
  for (std::size_t i = 0; i < impl_->p->out.columns.size() && i < impl_->returned.size(); ++i)
    if (equalsNoCase(impl_->p->out.columns[i].name, column)) return impl_->returned[i];
  throw Error("Field '" + std::string(column) + "' not found");
}

std::uint64_t Statement::affectedRows() const {
  return impl_->affected;
}

// SET GENERATOR counts as a definition too, so it is committed at once by runScript and marks the
// schema as changing.
bool Statement::isDdl() const {
  return impl_->p->type == isc_info_sql_stmt_ddl ||
         impl_->p->type == isc_info_sql_stmt_set_generator;
}

Cursor Statement::open(Transaction& tr) {
  if (!tr.active()) throw Error("transaction is not active");
  auto* tra = static_cast<ITransaction*>(tr.tra_);
  // Called only for its not-connected check.
  impl_->att();
  IMessageMetadata* inMeta = nullptr;
  std::vector<unsigned char> inBuf = impl_->buildInput(tra, inMeta);
  Status st;
  IResultSet* rs =
      impl_->p->stmt->openCursor(st.get(), tra, inMeta, inBuf.data(), impl_->p->outMeta, 0);
  inMeta->release();
  st.check();
  auto c = std::make_unique<Cursor::Impl>();
  c->handle = impl_->handle;
  // The cursor reads every row through this transaction, so that transaction must stay open while
  // the cursor is used.
  c->tra = tra;
  c->rs = rs;
  c->prepared = impl_->p;
  // Points into the Prepared, which `prepared` keeps alive.
  c->out = &impl_->p->out;
  c->buf.resize(impl_->p->out.length);
  return Cursor(std::move(c));
}

DataSet Statement::query(Transaction& tr, std::string name) {
  DataSet ds(std::move(name));
  Cursor c = open(tr);
  for (const Column& col : c.columns()) ds.addColumn(col);
  std::vector<Value> values;
  while (c.next(values)) ds.appendRow().values = std::move(values);
  return ds;
}

Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

const std::vector<Column>& Cursor::columns() const {
  return impl_->out->columns;
}

bool Cursor::next(std::vector<Value>& values) {
  // A cursor without a result set reports no rows instead of failing.
  if (!impl_->rs) return false;
  if (!impl_->handle || !impl_->handle->att) throw notConnected(impl_->handle);
  Status st;
  const int rc = impl_->rs->fetchNext(st.get(), impl_->buf.data());
  // A fetch error is raised before the return code is looked at.
  st.check();
  if (rc != IStatus::RESULT_OK) return false;
  const auto& fields = impl_->out->fields;
  values.resize(fields.size());
  impl_->lastBlob.resize(fields.size());
  const unsigned char* buf = impl_->buf.data();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const SqlColumn& f = fields[i];
    // The indicator is zero for a non-null blob. Its id is compared with the previous row's id in
    // the same column, so three rows joined to one document with the same blob read it once and
    // copy it twice. Null blobs go through readValue every time.
    if (f.type == SQL_BLOB && !*reinterpret_cast<const short*>(buf + f.nullOffset)) {
      ISC_QUAD id;
      std::memcpy(&id, buf + f.offset, sizeof id);
      auto& last = impl_->lastBlob[i];
      if (!last || last->first.gds_quad_high != id.gds_quad_high ||
          last->first.gds_quad_low != id.gds_quad_low)
        last.emplace(id, readValue(f, buf, impl_->handle->att, impl_->tra));
      values[i] = last->second;
      continue;
    }
    values[i] = readValue(f, buf, impl_->handle->att, impl_->tra);
  }
  return true;
}

}  // namespace zb::db
