#include "common/db/attachment_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/test_database.h"

namespace zb::db {
namespace {

using namespace std::chrono_literals;

// A pool over one fresh database that counts the attachments it really opens.
struct CountingPool {
  explicit CountingPool(AttachmentPool::Options options = {})
      : pool(
            [this](const ConnectParams& p) {
              ++opened;
              return Attachment::open(p);
            },
            options) {}
  std::atomic<int> opened{0};
  AttachmentPool pool;
};

std::int64_t attachmentId(Attachment& att) {
  Transaction tr = att.begin();
  DataSet ds = att.prepare(tr, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE").query(tr);
  return std::get<std::int64_t>(ds.rows().at(0).values.at(0));
}

// The id of an attachment given back to `pool` and then ended by another attachment, as a
// server shutdown or an administrator would.
std::int64_t givenBackThenEnded(AttachmentPool& pool, test::TempDatabase& db) {
  AttachmentPool::Lease lease = pool.acquire(db.params());
  const std::int64_t id = attachmentId(lease.attachment);
  pool.giveBack(std::move(lease));
  Attachment admin = db.open();
  Transaction tr = admin.begin();
  admin.prepare(tr, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :ID")
      .set("ID", id)
      .execute(tr);
  tr.commit();
  return id;
}

TEST(AttachmentPool, AReturnedAttachmentServesTheSameAttributesOnlyAndNeverTwoAtOnce) {
  auto db = test::emptyDatabase();
  CountingPool c;
  const ConnectParams params = db.params();

  AttachmentPool::Lease first = c.pool.acquire(params);
  EXPECT_FALSE(first.reused);
  const std::int64_t id = attachmentId(first.attachment);
  // Taken attachments are not shared: a second caller gets one of its own.
  AttachmentPool::Lease second = c.pool.acquire(params);
  EXPECT_NE(attachmentId(second.attachment), id);
  c.pool.giveBack(std::move(first));
  c.pool.giveBack(std::move(second));
  EXPECT_EQ(c.pool.idleCount(), 2u);

  AttachmentPool::Lease again = c.pool.acquire(params);
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(c.opened, 2);
  c.pool.giveBack(std::move(again));

  // Any other attribute (a password, a role, a user) is another key.
  for (auto change : std::vector<void (*)(ConnectParams&)>{
           [](ConnectParams& p) { p.password = "otra"; },
           [](ConnectParams& p) { p.role = "RDB$ADMIN"; },
           [](ConnectParams& p) { p.charset = "UTF8"; },
       }) {
    ConnectParams other = params;
    change(other);
    EXPECT_NE(AttachmentPool::keyOf(other), AttachmentPool::keyOf(params));
  }
  ConnectParams sameButCopied = params;
  EXPECT_EQ(AttachmentPool::keyOf(sameButCopied), AttachmentPool::keyOf(params));
}

TEST(AttachmentPool, ABrokenAttachmentIsDroppedAndAFreshOneHandedOut) {
  auto db = test::emptyDatabase();
  CountingPool c;
  const std::int64_t id = givenBackThenEnded(c.pool, db);

  AttachmentPool::Lease next = c.pool.acquire(db.params());
  EXPECT_FALSE(next.reused);
  EXPECT_NE(attachmentId(next.attachment), id);
  EXPECT_EQ(c.opened, 2);
}

// Taken unproven, the same attachment is handed out without a round trip; its first use finds
// it broken, as a lost connection, and a new one is opened on request.
TEST(AttachmentPool, AnUnprovenAttachmentIsFoundBrokenByItsFirstUse) {
  auto db = test::emptyDatabase();
  CountingPool c;
  const std::int64_t id = givenBackThenEnded(c.pool, db);

  AttachmentPool::Lease kept = c.pool.acquire(db.params(), {}, AttachmentPool::Take::Unproven);
  EXPECT_TRUE(kept.reused);
  try {
    c.pool.firstUse(kept.attachment, [&] { kept.attachment.begin(); });
    ADD_FAILURE() << "an ended attachment was used";
  } catch (const Error& e) {
    EXPECT_TRUE(isConnectionLost(e)) << e.what();
  }
  AttachmentPool::Lease fresh = c.pool.acquire(db.params(), {}, AttachmentPool::Take::New);
  EXPECT_FALSE(fresh.reused);
  EXPECT_NE(attachmentId(fresh.attachment), id);
  EXPECT_EQ(c.opened, 2);
}

TEST(AttachmentPool, IdleAttachmentsCloseAfterTheirTimeAndBeyondTheLimit) {
  auto db = test::emptyDatabase();
  AttachmentPool::Options options;
  options.maxIdle = 2;
  options.idleTimeout = options.inProcessIdleTimeout = 300ms;
  CountingPool c(options);
  std::vector<AttachmentPool::Lease> leases;
  for (int i = 0; i < 3; ++i) leases.push_back(c.pool.acquire(db.params()));
  for (auto& l : leases) c.pool.giveBack(std::move(l));
  EXPECT_EQ(c.pool.idleCount(), 2u);

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (c.pool.idleCount() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.pool.idleCount(), 0u);

  // Closed for real: only the test's own attachment remains.
  Attachment admin = db.open();
  Transaction tr = admin.begin();
  DataSet others = admin
                       .prepare(tr,
                                "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0 "
                                "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION")
                       .query(tr);
  EXPECT_EQ(std::get<std::int64_t>(others.rows().at(0).values.at(0)), 0);
}

TEST(AttachmentPool, StatementsAreKeptWhileBusyAndFreedSoonOnceIdleForOthersToChangeTables) {
  auto db = test::emptyDatabase();
  {
    Attachment admin = db.open();
    Transaction tr = admin.begin();
    admin.execute(tr, "CREATE TABLE T (A INTEGER)");
    tr.commit();
  }
  AttachmentPool::Options options;
  options.statementIdleTimeout = 300ms;
  CountingPool c(options);
  auto call = [&] {
    AttachmentPool::Lease lease = c.pool.acquire(db.params());
    Transaction tr = lease.attachment.begin();
    lease.attachment.prepareKept(tr, "SELECT COUNT(*) FROM T").query(tr);
    tr.commit();
    const std::size_t kept = lease.attachment.keptStatements();
    c.pool.giveBack(std::move(lease));
    return kept;
  };
  EXPECT_EQ(call(), 1u);
  EXPECT_EQ(call(), 1u);  // the same statement, taken and kept again

  // Another program's change of the table waits for the statement, and only briefly.
  Attachment other = db.open();
  TransactionOptions waitUpTo;
  waitUpTo.lockTimeout = 10;
  Transaction tr = other.begin(waitUpTo);
  other.execute(tr, "DROP TABLE T");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(tr.commit());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The attachment itself stays for the next call, once the reaper has put it back (the drop
  // may go through while it still frees the statements).
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (c.pool.idleCount() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.pool.idleCount(), 1u);
  EXPECT_TRUE(c.pool.acquire(db.params()).reused);
  EXPECT_EQ(c.opened, 1);
}

// A call's statement may end after the call gave its attachment back (a local destroyed after
// the disconnect), while the next call, on another thread, already prepares on it.
TEST(AttachmentPool, AStatementEndingAfterItsAttachmentWentBackDisturbsNoNextUser) {
  auto db = test::emptyDatabase();
  CountingPool c;
  const ConnectParams params = db.params();
  auto calls = [&] {
    for (int i = 0; i < 1000; ++i) {
      AttachmentPool::Lease lease = c.pool.acquire(params);
      Transaction tr = lease.attachment.begin();
      Statement q = lease.attachment.prepareKept(tr, "SELECT RDB$RELATION_ID FROM RDB$DATABASE");
      EXPECT_EQ(q.query(tr).rowCount(), 1u);
      tr.commit();
      c.pool.giveBack(std::move(lease));
    }
  };
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) others.emplace_back(calls);
  calls();
  for (auto& t : others) t.join();
  EXPECT_LE(c.opened, 4);
}

TEST(AttachmentPool, AWatcherMayGiveUpBeforeAnythingIsOpened) {
  auto db = test::emptyDatabase();
  CountingPool c;
  c.pool.giveBack(c.pool.acquire(db.params()));
  int seen = 0;
  auto refuse = [&](const Attachment&) {
    ++seen;
    throw Error("operation was cancelled");
  };
  EXPECT_THROW(c.pool.acquire(db.params(), refuse), Error);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(c.opened, 1);
}

}  // namespace
}  // namespace zb::db
