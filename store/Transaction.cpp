/*
 * Ties a session's transaction to a scope: committed_ decides whether the destructor rolls back.
 */
#include "store/Transaction.h"

Transaction::Transaction(TransactionSession& session) : session_(session) {
    session_.BeginTransaction();
}

Transaction::~Transaction() {
    if (!committed_) session_.RollBackTransaction();
}

void Transaction::Commit() {
    session_.CommitTransaction();
    committed_ = true;
}
