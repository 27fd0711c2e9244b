#pragma once
// Private to the Firebird layer: statements as the engine prepared them, and the queries an
// attachment keeps prepared for the next prepare of the same text.

#include <firebird/Interface.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/converters.h"

namespace zb::db {

struct Handle;

// A statement as the engine prepared it, shared by the Statement that runs it and the cursor
// it opened. Once neither uses it, an attachment that keeps statements holds a query asked to
// be kept for the next prepare of the same text: preparing costs the engine far more than
// running a short query. Only queries: a kept insert, update or delete would go on firing the
// triggers of its prepare, dropped or changed since.
struct Prepared {
  Handle* handle = nullptr;  // outlives it: only Statements, Cursors and the handle hold one
  std::string sql;           // as sent, in the connection character set
  std::chrono::steady_clock::time_point preparedAt;
  unsigned schemaGeneration = 0;
  Firebird::IStatement* stmt = nullptr;
  unsigned type = 0;
  Firebird::IMessageMetadata* inMeta = nullptr;
  Layout in;
  Firebird::IMessageMetadata* outMeta = nullptr;
  Layout out;
  bool keep = false;  // asked for, and a plain query

  ~Prepared();
};

// The prepared statements no Statement uses any more, the most recently used last. A statement
// may end after the call that used it gave the attachment back (a local destroyed after the
// disconnect), while the next call already prepares on it: what decides about keeping is
// guarded. Statements leave the list under the lock and are freed outside it.
class StatementCache {
 public:
  // Keeps up to `count` statements from now on, none used again `maxAge` after its prepare.
  void configure(std::size_t count, std::chrono::seconds maxAge);
  // The kept statement of this text, unless it is stale; it leaves the cache.
  std::shared_ptr<Prepared> take(std::string_view sql);
  // Keeps `p` when it was asked to be kept and is still current; `attached`: its attachment
  // is still open.
  void put(std::shared_ptr<Prepared> p, bool attached);
  // Empties the cache; the statements are freed when the caller drops them.
  std::vector<std::shared_ptr<Prepared>> release();
  std::size_t size() const;

  // Moves on when the attachment changes definitions: statements prepared before are stale.
  unsigned generation() const;
  void schemaChanged();

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::chrono::seconds maxAge_{0};
  std::vector<std::shared_ptr<Prepared>> kept_;
  unsigned generation_ = 0;
};

}  // namespace zb::db
