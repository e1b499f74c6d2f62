// The transaction of the record store: what is not committed is rolled back on every way out of
// its scope, and a commit that fails leaves nothing half done.
#include "store/Transaction.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "store/RecordStore.h"
#include "store/SqliteDatabase.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

int64_t RowCount(SqliteDatabase& db) {
    SqliteStatement count(db, "select count(*) from T_Row");
    count.Step();
    return count.Int(0).value_or(-1);
}

class SqliteTransaction : public ::testing::Test {
protected:
    SqliteTransaction() : db(dir.file("Client.db"), false) { db.Exec("create table T_Row(Value TEXT);"); }

    void InsertRow() { db.Exec("insert into T_Row(Value) values('x');"); }

    TempDir dir;
    SqliteDatabase db;
};

TEST_F(SqliteTransaction, KeepsItsRowsOnlyWhenCommitted) {
    {
        Transaction transaction(db);
        InsertRow();
        transaction.Commit();
    }
    EXPECT_EQ(RowCount(db), 1);

    const auto returnsEarly = [this] {
        Transaction transaction(db);
        InsertRow();
        if (RowCount(db) == 2) return;
        transaction.Commit();
    };
    returnsEarly();
    EXPECT_EQ(RowCount(db), 1);

    EXPECT_THROW(
        {
            Transaction transaction(db);
            InsertRow();
            db.Exec("insert into T_NoSuchTable values(1);");
            transaction.Commit();
        },
        StoreError);
    EXPECT_EQ(RowCount(db), 1);
    // Nothing is left open: a new transaction begins.
    Transaction next(db);
    next.Commit();
}

// A session whose commit fails once, as a busy or broken connection's would.
class ScriptedSession : public TransactionSession {
public:
    void BeginTransaction() override { log += "begin;"; }
    void CommitTransaction() override {
        log += "commit;";
        if (failCommit) throw StoreError("commit refused");
    }
    void RollBackTransaction() noexcept override { log += "rollback;"; }

    bool failCommit = false;
    std::string log;
};

TEST(Transaction, AFailedCommitIsRolledBackAndABegunOneEndsOnce) {
    ScriptedSession session;
    session.failCommit = true;
    EXPECT_THROW(
        {
            Transaction transaction(session);
            transaction.Commit();
        },
        StoreError);
    EXPECT_EQ(session.log, "begin;commit;rollback;");

    session.failCommit = false;
    session.log.clear();
    {
        Transaction transaction(session);
        transaction.Commit();
    }
    EXPECT_EQ(session.log, "begin;commit;");
}

}  // namespace
