#ifndef ORRINDEL_TEST_WALLET_FORWARDING_BATCH_H
#define ORRINDEL_TEST_WALLET_FORWARDING_BATCH_H

// Free of any test framework, so that the fuzz targets share it with the unit tests.

#include <streams.h>
#include <wallet/db.h>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

/** A batch that hands every operation to an inner batch; tests override the operations they watch or break. */
class ForwardingBatch : public wallet::DatabaseBatch
{
public:
    explicit ForwardingBatch(std::unique_ptr<wallet::DatabaseBatch> inner) : m_inner{std::move(inner)} {}
    bool ReadKey(DataStream&& key, DataStream& value) override { return m_inner->ReadKey(std::move(key), value); }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        return m_inner->WriteKey(std::move(key), std::move(value), overwrite);
    }
    bool EraseRecord(DataStream&& key) override { return m_inner->EraseRecord(std::move(key)); }
    bool HasRecord(DataStream&& key) override { return m_inner->HasRecord(std::move(key)); }
    void FlushBatch() override { m_inner->FlushBatch(); }
    void Close() override { m_inner->Close(); }
    bool ErasePrefix(std::span<const std::byte> prefix) override { return m_inner->ErasePrefix(prefix); }
    std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override { return m_inner->GetNewCursor(); }
    std::unique_ptr<wallet::DatabaseCursor> GetPrefixCursor(std::span<const std::byte> prefix) override
    {
        return m_inner->GetPrefixCursor(prefix);
    }
    bool TxnBegin() override { return m_inner->TxnBegin(); }
    bool TxnCommit() override { return m_inner->TxnCommit(); }
    bool TxnAbort() override { return m_inner->TxnAbort(); }
    bool InTransaction() override { return m_inner->InTransaction(); }

protected:
    std::unique_ptr<wallet::DatabaseBatch> m_inner;
};

#endif // ORRINDEL_TEST_WALLET_FORWARDING_BATCH_H
