#pragma once

// A connection that can run one transaction at a time. Begin and commit throw StoreError; a roll
// back never throws (a connection that cannot roll back has ended, and with it the transaction).
class TransactionSession {
public:
    virtual void BeginTransaction() = 0;
    virtual void CommitTransaction() = 0;
    virtual void RollBackTransaction() noexcept = 0;

protected:
    ~TransactionSession() = default;
};

// One transaction on a session: begun by the constructor, rolled back by the destructor unless
// Commit succeeded, so every way out of a scope (an exception, an early return) ends it. A failed
// commit leaves it to the destructor too.
class Transaction {
public:
    explicit Transaction(TransactionSession& session);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit();

private:
    TransactionSession& session_;
    bool committed_ = false;
};
