/*
 * Checks how a block is sent as a header with short transaction ids and put together again by the
 * receiver. A CBlockHeaderAndShortTxIDs is made from a block or by hand,
 * PartiallyDownloadedBlock::InitData matches its ids against the pool and extra transactions, and
 * FillBlock adds those still lacking and compares the result with the header. InitData comes first
 * and accepts one compact block per object; the tests follow which outcomes of either call use the
 * object up. The later tests cover the wire format, its limits and the keys derived from the
 * header.
 */
#include <blockencodings.h>

#include <consensus/flex_weight.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <streams.h>
#include <txmempool.h>

#include <mempool/mempool_test_util.h>
#include <validation/block_builder.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

//! Transactions in the pool and a block that holds them after its coinbase.
class CompactBlockTest : public ::testing::Test, public mempool_test::PoolTestHelper
{
protected:
    std::unique_ptr<const CChainParams> m_params{CChainParams::CreateRegtest({})};
    // m_txs[i] stands at position i + 1 of m_block, because the coinbase has position 0.
    std::vector<CTransactionRef> m_txs;
    CBlock m_block;

    void SetUp() override
    {
        // The cap is set through free functions and not held by the fixture, so it is put back to
        // the floor before each test. The transaction limit in ReadStatusCases is computed from
        // it.
        SetFlexCapObserved(kFlexCapFloor);
        SetFlexCapHint(kFlexCapFloor);
        std::vector<CMutableTransaction> mtxs;
        for (int i = 0; i < 8; ++i) {
            const CTransactionRef tx = mempool_test::MakeTx({FreshCoin()}, {10'000 + i});
            mempool_test::AddTx(Pool(), tx, 1000);
            m_txs.push_back(tx);
            mtxs.emplace_back(*tx);
        }
        m_block = block_builder::MakeBlock(m_params->GetConsensus(), 7, mtxs);
    }

    //! A compact block made up of short ids only and prefilled entries, with a usable header.
    CBlockHeaderAndShortTxIDs Synthetic(std::vector<uint64_t> ids, std::vector<PrefilledTx> prefilled = {}) const
    {
        // The constructor supplies the header and nonce 1; the lists are then replaced. The given
        // ids have no relation to real transactions, and the prefilled indexes are differences,
        // not positions.
        CBlockHeaderAndShortTxIDs cmpct{m_block, 1};
        cmpct.short_ids = std::move(ids);
        cmpct.prefilled = std::move(prefilled);
        return cmpct;
    }
};

TEST_F(CompactBlockTest, ReconstructsFromThePoolAlone)
{
    const CBlockHeaderAndShortTxIDs cmpct{m_block, 0x1234};
    ASSERT_EQ(cmpct.prefilled.size(), 1u);
    // The coinbase must be sent in full, since a receiver cannot have it in its pool.
    EXPECT_EQ(cmpct.prefilled[0].index, 0u);
    EXPECT_EQ(cmpct.short_ids.size(), m_txs.size());

    // Through the wire, as a peer receives it.
    DataStream stream;
    stream << cmpct;
    CBlockHeaderAndShortTxIDs read;
    stream >> read;
    // The keys are not part of the message. The reader has to derive them again from the header
    // and nonce, and with other keys no short id would match.
    EXPECT_EQ(read.key0, cmpct.key0);
    EXPECT_EQ(read.key1, cmpct.key1);

    PartiallyDownloadedBlock partial{&Pool()};
    ASSERT_EQ(partial.InitData(read, {}), ReadStatus::Ok);
    for (size_t i = 0; i < read.TxCount(); ++i) EXPECT_TRUE(partial.HasTx(i)) << i;
    EXPECT_EQ(partial.prefilled_txn_count, 1u);
    EXPECT_EQ(partial.mempool_txn_count, m_txs.size());
    CBlock rebuilt;
    ASSERT_EQ(partial.FillBlock(rebuilt, {}, false), ReadStatus::Ok);
    EXPECT_EQ(GetBlockIdentity(rebuilt), GetBlockIdentity(m_block));
    EXPECT_EQ(rebuilt.hashMerkleRoot, m_block.hashMerkleRoot);
    // A successful fill uses the object up, which shows as a null header.
    EXPECT_TRUE(partial.header.IsNull());
}

TEST_F(CompactBlockTest, CoinbaseOnlyBlockNeedsNoLookup)
{
    const CBlock block = block_builder::MakeBlock(m_params->GetConsensus(), 3);
    const CBlockHeaderAndShortTxIDs cmpct{block, 9};
    EXPECT_TRUE(cmpct.short_ids.empty());
    // Without short ids there is nothing to search for, so a null pool is enough.
    PartiallyDownloadedBlock partial{nullptr};
    ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
    CBlock rebuilt;
    EXPECT_EQ(partial.FillBlock(rebuilt, {}, false), ReadStatus::Ok);
    EXPECT_EQ(rebuilt.vtx.size(), 1u);
}

TEST_F(CompactBlockTest, ExtraPoolFillsWhatThePoolLacks)
{
    // A transaction in both places counts once; one only in the extra pool fills its slot from there.
    const CTransactionRef outside = mempool_test::MakeTx({FreshCoin()}, {5'000});
    CBlock block = m_block;
    block.vtx.push_back(outside);
    // The merkle root has to cover the added transaction, or the check in FillBlock would fail.
    block_builder::Commit(block);
    const CBlockHeaderAndShortTxIDs cmpct{block, 77};
    PartiallyDownloadedBlock partial{&Pool()};
    // The list may hold null entries, which are skipped. m_txs[0] is already found in the pool,
    // and meeting the same transaction again must not be taken for two transactions with one short
    // id.
    ASSERT_EQ(partial.InitData(cmpct, {nullptr, m_txs[0], outside}), ReadStatus::Ok);
    // This counter includes those from the extra list: 8 from the pool and 1 from outside make 9.
    EXPECT_EQ(partial.mempool_txn_count, m_txs.size() + 1);
    EXPECT_EQ(partial.extra_txn_count, 1u);
    CBlock rebuilt;
    EXPECT_EQ(partial.FillBlock(rebuilt, {}, false), ReadStatus::Ok);
}

TEST_F(CompactBlockTest, ReadStatusCases)
{
    const uint64_t limit = FlexLimits::FromCap(CurrentFlexCapCeiling()).max_compact_block_txs;
    // One less than the limit, because the prefilled coinbase counts as a transaction too.
    std::vector<uint64_t> at_limit(limit - 1);
    // The ids grow by a fixed step and so are distinct; a repeated id would give Failed instead of
    // Ok.
    for (size_t i = 0; i < at_limit.size(); ++i) at_limit[i] = i * 7919 + 1;
    std::vector<uint64_t> over_limit = at_limit;
    over_limit.push_back(0xabcdef);
    const PrefilledTx coinbase{0, m_block.vtx[0]};
    const PrefilledTx null_tx{0, MakeTransactionRef(CMutableTransaction{})};

    // Ids that share one bucket of the position table as it is sized for them.
    auto same_bucket = [](size_t count) {
        const size_t buckets = ShortIdBucketCount(count);
        EXPECT_GE(buckets, count);
        std::vector<uint64_t> ids;
        // Ids that differ by multiples of the bucket count leave the same remainder, here 5. The
        // bucket count depends on the number of ids, so the 12 and the 13 ids are computed
        // separately.
        for (size_t i = 0; i < count; ++i) ids.push_back(5 + i * buckets);
        return ids;
    };

    struct Row {
        const char* name;
        std::function<CBlockHeaderAndShortTxIDs()> make;
        ReadStatus status;
    };
    // A message that breaks the format gives Invalid, while ids that collide give Failed.
    // Positions are checked against the total: with one id and the coinbase at 0 plus a second
    // prefilled entry there are positions 0 to 2, and the second entry with difference 2 lands on
    // 0 + 2 + 1 = 3. With one id and one prefilled entry, position 1 is the last valid one.
    const Row rows[] = {
        {"null header", [&] { auto c = Synthetic({1, 2}, {coinbase}); c.header.nBits = 0; return c; }, ReadStatus::Invalid},
        {"no short ids and no prefilled", [&] { return Synthetic({}); }, ReadStatus::Invalid},
        {"exactly the transaction limit", [&] { return Synthetic(at_limit, {coinbase}); }, ReadStatus::Ok},
        {"one over the transaction limit", [&] { return Synthetic(over_limit, {coinbase}); }, ReadStatus::Invalid},
        {"prefilled without inputs and outputs", [&] { return Synthetic({1}, {null_tx}); }, ReadStatus::Invalid},
        {"prefilled past the short ids", [&] { return Synthetic({1}, {PrefilledTx{2, m_block.vtx[0]}}); }, ReadStatus::Invalid},
        {"second prefilled past the end", [&] { return Synthetic({1}, {coinbase, PrefilledTx{2, m_txs[0]}}); },
         ReadStatus::Invalid},
        {"prefilled at the last position", [&] { return Synthetic({1}, {PrefilledTx{1, m_block.vtx[0]}}); }, ReadStatus::Ok},
        {"equal short ids", [&] { return Synthetic({42, 42}, {coinbase}); }, ReadStatus::Failed},
        {"12 ids in one bucket", [&] { return Synthetic(same_bucket(12), {coinbase}); }, ReadStatus::Ok},
        {"13 ids in one bucket", [&] { return Synthetic(same_bucket(13), {coinbase}); }, ReadStatus::Failed},
    };
    for (const Row& row : rows) {
        // A new object per row, since InitData does not accept a second call.
        PartiallyDownloadedBlock partial{&Pool()};
        EXPECT_EQ(partial.InitData(row.make(), {}), row.status) << row.name;
    }
}

TEST_F(CompactBlockTest, InitDataRunsOnceOnly)
{
    const CBlockHeaderAndShortTxIDs cmpct{m_block, 5};
    PartiallyDownloadedBlock partial{&Pool()};
    ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
    EXPECT_EQ(partial.InitData(cmpct, {}), ReadStatus::Invalid);
    // A failure after the header was copied also leaves the object used.
    PartiallyDownloadedBlock failed{&Pool()};
    // Equal ids are detected only after the header was stored, so a retry with a good compact
    // block is refused as well.
    ASSERT_EQ(failed.InitData(Synthetic({3, 3}, {PrefilledTx{0, m_block.vtx[0]}}), {}), ReadStatus::Failed);
    EXPECT_EQ(failed.InitData(cmpct, {}), ReadStatus::Invalid);
}

TEST_F(CompactBlockTest, FillBlockCases)
{
    // Two transactions are not in the pool and must be sent.
    CBlock block = m_block;
    const CTransactionRef a = mempool_test::MakeTx({FreshCoin()}, {1'111});
    const CTransactionRef b = mempool_test::MakeTx({FreshCoin()}, {2'222});
    // The block now has 11 transactions: a at position 2, between pool transactions, and b at
    // position 10. FillBlock has to put the sent ones into these gaps in block order.
    block.vtx.insert(block.vtx.begin() + 2, a);
    block.vtx.push_back(b);
    block_builder::Commit(block);
    const CBlockHeaderAndShortTxIDs cmpct{block, 31};
    // Gives a newly initialized object that lacks exactly a and b, because several of the outcomes
    // below leave the object unusable.
    auto fresh = [&] {
        auto partial = std::make_unique<PartiallyDownloadedBlock>(&Pool());
        EXPECT_EQ(partial->InitData(cmpct, {}), ReadStatus::Ok);
        EXPECT_FALSE(partial->HasTx(2));
        EXPECT_FALSE(partial->HasTx(block.vtx.size() - 1));
        return partial;
    };
    CBlock out;
    {
        auto partial = fresh();
        // Too few transactions leave the header and the found transactions in place, so the same
        // object can still be completed by the next full answer.
        EXPECT_EQ(partial->FillBlock(out, {a}, false), ReadStatus::Invalid); // one short: not consumed
        EXPECT_FALSE(partial->header.IsNull());
        EXPECT_TRUE(partial->HasTx(1));
        EXPECT_EQ(partial->FillBlock(out, {a, b}, false), ReadStatus::Ok);
        EXPECT_EQ(out.hashMerkleRoot, block.hashMerkleRoot);
        EXPECT_EQ(ComputeBlockMerkleRoot(out), block.hashMerkleRoot);
        EXPECT_EQ(partial->FillBlock(out, {a, b}, false), ReadStatus::Invalid); // consumed
    }
    {
        auto partial = fresh();
        EXPECT_EQ(partial->FillBlock(out, {a, b, b}, false), ReadStatus::Invalid); // one extra: consumed
        EXPECT_TRUE(partial->header.IsNull());
        EXPECT_EQ(partial->FillBlock(out, {a, b}, false), ReadStatus::Invalid);
    }
    {
        auto partial = fresh();
        // The number of transactions is right, so only the merkle root reveals the swap. The
        // result is Failed, not Invalid as for a wrong count.
        EXPECT_EQ(partial->FillBlock(out, {b, a}, false), ReadStatus::Failed); // wrong order: mutated
    }
}

TEST_F(CompactBlockTest, DifferentialIndexesOnTheWire)
{
    // Prefilled positions 0, 3 and 4 travel as 0, 2 and 0.
    const CBlockHeaderAndShortTxIDs cmpct =
        Synthetic({11, 12, 13}, {PrefilledTx{0, m_block.vtx[0]}, PrefilledTx{2, m_txs[0]}, PrefilledTx{0, m_txs[1]}});
    DataStream stream;
    stream << cmpct;
    const size_t header_len = SerializeHeaderV2(cmpct.header).size();
    // Skips the header, the 8-byte nonce, the one-byte count of ids and the three ids, to stop at
    // the count of prefilled transactions. Small CompactSize values take one byte, so they can be
    // read as uint8_t.
    stream.ignore(header_len + 8 + 1 + 3 * SHORT_TXID_BYTES);
    uint8_t count, index;
    stream >> count >> index;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(index, 0);
    PartiallyDownloadedBlock partial{nullptr};
    ASSERT_EQ(partial.InitData(cmpct, {}), ReadStatus::Ok);
    // Three ids and three prefilled entries make six positions. Without a pool only the prefilled
    // ones are filled; the ids take the gaps 1, 2 and 5.
    const std::vector<bool> filled{true, false, false, true, true, false};
    for (size_t i = 0; i < filled.size(); ++i) EXPECT_EQ(partial.HasTx(i), filled[i]) << i;

    // A getblocktxn for positions 1, 2 and 5 carries 1, 0 and 2.
    BlockTxnRequest req{uint256{}, {1, 2, 5}};
    DataStream req_stream;
    req_stream << req;
    // The first 64 hex digits are the 32-byte block hash. After the count 03 come 1, then 2 - 1 -
    // 1 = 0, then 5 - 2 - 1 = 2.
    EXPECT_EQ(EncodeHex(req_stream).substr(64), "03010002");
    BlockTxnRequest read;
    req_stream >> read;
    // In memory a request holds absolute positions; the differences exist on the wire only.
    EXPECT_EQ(read.indexes, req.indexes);
}

// Returns the text of a stream failure, or an empty string if nothing was thrown. The callers
// search the result for a message, so a missing exception fails the test too. Exceptions of other
// types pass through.
std::string CompactTestFailure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}

TEST_F(CompactBlockTest, WireLimits)
{
    // A short id has 6 bytes on the wire, so 2^48 is the first value that does not fit and 2^48 -
    // 1, tried below, the last that does.
    auto cmpct = Synthetic({uint64_t{1} << 48}, {PrefilledTx{0, m_block.vtx[0]}});
    EXPECT_NE(CompactTestFailure([&] {
                  DataStream s;
                  s << cmpct;
              }).find("CustomUintFormatter value out of range"),
              std::string::npos);
    cmpct.short_ids = {(uint64_t{1} << 48) - 1};
    DataStream ok;
    EXPECT_NO_THROW(ok << cmpct);

    // Positions must strictly increase: a repeated 3 would need the difference 3 - 3 - 1 = -1.
    const BlockTxnRequest not_increasing{uint256{}, {3, 3}};
    EXPECT_NE(CompactTestFailure([&] {
                  DataStream s;
                  s << not_increasing;
              }).find("differential value overflow"),
              std::string::npos);

    // Positions that pass 4,294,967,295 in steps the CompactSize limit allows.
    DataStream far;
    far << uint256{};
    WriteCompactSize(far, 200);
    // Each step moves the position by 2^25 + 1. After 128 steps it is 2^32 + 127, so the sum
    // overflows well before the 200 entries end.
    for (int i = 0; i < 200; ++i) WriteCompactSize(far, 33554432);
    BlockTxnRequest read;
    EXPECT_NE(CompactTestFailure([&] { far >> read; }).find("differential value overflow"), std::string::npos);

    // An announced count far beyond the data fails at the end of the data, not at allocation.
    DataStream forged;
    // Only the header, a nonce and the count are written; not one of the announced ids follows.
    forged << m_block.GetBlockHeader() << uint64_t{1};
    WriteCompactSize(forged, 33554432);
    CBlockHeaderAndShortTxIDs forged_read;
    EXPECT_NE(CompactTestFailure([&] { forged >> forged_read; }).find("end of data"), std::string::npos);
}

TEST_F(CompactBlockTest, KeysCoverEveryHeaderField)
{
    const CBlockHeaderAndShortTxIDs base{m_block, 99};
    ASSERT_TRUE(m_block.is_v2);
    // The keys are one SHA-256 over the 166 header bytes and the nonce.
    std::vector<unsigned char> bytes = SerializeHeaderV2(m_block);
    ASSERT_EQ(bytes.size(), BLOCK_HEADER_V2_SERIALIZED_SIZE);
    // Appends the nonce as 8 bytes, lowest byte first, which makes 174 bytes to hash.
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(uint64_t{99} >> (8 * i)));
    unsigned char digest[32];
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(digest);
    // The first 16 bytes of the digest are the two keys, each read as a little-endian number; the
    // rest is not used.
    EXPECT_EQ(base.key0, ReadLE64(digest));
    EXPECT_EQ(base.key1, ReadLE64(digest + 8));

    // Each change flips a single bit in one field. The nonce stays 99, so a difference in the keys
    // can come from the header alone. A field left out of the hashed bytes would leave both keys
    // equal and fail its row.
    const std::vector<std::pair<const char*, std::function<void(CBlockHeader&)>>> changes{
        {"nonce2", [](CBlockHeader& h) { h.nonce2 ^= 1; }},
        {"nonce3", [](CBlockHeader& h) { h.nonce3 ^= 1; }},
        {"extranonce", [](CBlockHeader& h) { h.extranonce[15] ^= 1; }},
        {"time_offset", [](CBlockHeader& h) { h.time_offset ^= 1; }},
        {"txcount", [](CBlockHeader& h) { h.txcount ^= 1; }},
        {"header_flags", [](CBlockHeader& h) { h.header_flags ^= 1; }},
        {"xor mask bits", [](CBlockHeader& h) { h.xor_key_mask_clear_bits ^= 1; }},
        {"xor key", [](CBlockHeader& h) { h.xor_key[0] ^= 1; }},
        {"committed height", [](CBlockHeader& h) { h.committed_height ^= 1; }},
        {"merge-mining field", [](CBlockHeader& h) { h.mm_rhs.data()[31] ^= 1; }},
    };
    for (const auto& [name, change] : changes) {
        CBlock changed = m_block;
        change(changed);
        const CBlockHeaderAndShortTxIDs other{changed, 99};
        EXPECT_TRUE(other.key0 != base.key0 || other.key1 != base.key1) << name;
    }

    // A legacy header: 80 + 8 bytes.
    CBlock legacy = m_block;
    // Only the flag changes. The serialization then leaves out the newer fields, so the keys must
    // come from the shorter form.
    legacy.is_v2 = false;
    const CBlockHeaderAndShortTxIDs legacy_cmpct{legacy, 99};
    std::vector<unsigned char> legacy_bytes = SerializeHeaderV2(legacy);
    ASSERT_EQ(legacy_bytes.size(), BLOCK_HEADER_LEGACY_SERIALIZED_SIZE);
    for (int i = 0; i < 8; ++i) legacy_bytes.push_back(uint8_t(uint64_t{99} >> (8 * i)));
    CSHA256().Write(legacy_bytes.data(), legacy_bytes.size()).Finalize(digest);
    EXPECT_EQ(legacy_cmpct.key0, ReadLE64(digest));
}

} // namespace
