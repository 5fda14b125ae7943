// The wallet transaction record: its states and their stored pairs and texts, the stored value field by field, old
// values, values cut short, a round trip through a closed and reopened wallet file, and the record operations.

#include <wallet/transaction.h>

#include <wallet/wallet_object_test_util.h>

#include <crypto/hex_base.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <set>
#include <map>
#include <string>
#include <vector>

using namespace wallet;
using namespace wallet_object_test;

namespace {

// Storage tests write a record to bytes with RecordValue, then either pick the bytes apart with
// ReadHead or read them back with ReadRecord and compare. Rule tests apply one state rule to a
// fresh record and check both its answer and the state it leaves. This hash serves as the block of
// confirmed, conflicted and unrecognized states; it differs from zero and one, which the stored
// pair uses as marks for inactive and abandoned records.
const uint256 RECORD_TEST_BLOCK{FilledHash(0xab)};

/** Every field of the state, for comparisons. */
std::string Describe(const TxState& state)
{
    // The index is the position of the held type in the variant, so states of different types
    // compare unequal even if their texts were alike. Comparing strings also makes a failed check
    // readable.
    return std::to_string(state.index()) + " " + TxStateText(state);
}

// Takes the hash byte by byte in its iteration order, the order in which the stored value is
// expected to hold it.
Bytes BytesOfHash(const uint256& hash)
{
    Bytes out;
    for (uint8_t c : hash) out.push_back(std::byte{c});
    return out;
}

/** The serialized form of a stored value's leading fields after the transaction. */
struct StoredHead {
    uint256 hash;
    // Its meaning depends on the hash beside it: a position in a block, or a mark such as 0 or -1
    // for a state that has no position.
    int32_t index;
    // The annotations as written, including keys such as "n" and "timesmart" that reading moves
    // out of mapValue.
    std::map<std::string, std::string> values;
};

// Decodes by hand what ReadRecord decodes through the record itself, so that a test sees the raw
// pair and annotations. The reads have to follow the stored order: transaction, hash, merkle
// branch, index, previous transactions, annotations. The fields after those stay unread.
StoredHead ReadHead(const Bytes& value)
{
    DataStream s{Stream(value)};
    CTransactionRef tx;
    // The wrapper adds the witness setting to reads from s and shares its position, so the plain
    // reads below go on right behind the transaction.
    StreamWithParams<DataStream, TxParams> ws{s, TX_PARAMS_WITNESS};
    UnserializeTransaction(ws, tx);
    StoredHead head;
    s >> head.hash;
    // An empty merkle branch is a single zero count. With another count the next bytes would be
    // hashes and the index would be read from the wrong place; the list of previous transactions
    // after the index works the same way.
    EXPECT_EQ(ReadCompactSize(s), 0u);
    s >> head.index;
    EXPECT_EQ(ReadCompactSize(s), 0u);
    s >> head.values;
    return head;
}

// A row gives the state written, the pair expected in the bytes and the state read back. The two
// states differ where the pair has no room: an in-mempool record comes back as plain inactive, and
// block heights come back as -1.
TEST(WalletTxStateTest, StoredPairsAndTheStatesTheyReadBackAs)
{
    struct Row {
        TxState written;
        uint256 hash;
        int32_t index;
        TxState read;
    };
    // The pair alone decides what is read back. With hash zero, index 0 means inactive, while 7
    // and -1 are unrecognized. With hash one, -1 means abandoned and 0 is unrecognized. With a
    // block hash, 5 and 0 are positions of a confirmed record, -1 means conflicted and -2 is
    // unrecognized.
    const std::vector<Row> rows{
        {TxStateInMempool{}, uint256::ZERO, 0, TxStateInactive{false}},
        {TxStateInactive{false}, uint256::ZERO, 0, TxStateInactive{false}},
        {TxStateInactive{true}, uint256::ONE, -1, TxStateInactive{true}},
        {TxStateConfirmed{RECORD_TEST_BLOCK, 17, 5}, RECORD_TEST_BLOCK, 5, TxStateConfirmed{RECORD_TEST_BLOCK, -1, 5}},
        {TxStateConfirmed{RECORD_TEST_BLOCK, 17, 0}, RECORD_TEST_BLOCK, 0, TxStateConfirmed{RECORD_TEST_BLOCK, -1, 0}},
        {TxStateBlockConflicted{RECORD_TEST_BLOCK, 9}, RECORD_TEST_BLOCK, -1,
         TxStateBlockConflicted{RECORD_TEST_BLOCK, -1}},
        {TxStateUnrecognized{uint256::ZERO, 7}, uint256::ZERO, 7, TxStateUnrecognized{uint256::ZERO, 7}},
        {TxStateUnrecognized{uint256::ZERO, -1}, uint256::ZERO, -1, TxStateUnrecognized{uint256::ZERO, -1}},
        {TxStateUnrecognized{uint256::ONE, 0}, uint256::ONE, 0, TxStateUnrecognized{uint256::ONE, 0}},
        {TxStateUnrecognized{RECORD_TEST_BLOCK, -2}, RECORD_TEST_BLOCK, -2,
         TxStateUnrecognized{RECORD_TEST_BLOCK, -2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Describe(row.written));
        const CWalletTx wtx{SpendingTxRef(1), row.written};
        const Bytes value{RecordValue(wtx)};
        const StoredHead head{ReadHead(value)};
        EXPECT_EQ(head.hash, row.hash);
        EXPECT_EQ(head.index, row.index);
        const auto back{ReadRecord(value)};
        EXPECT_EQ(Describe(back->m_state), Describe(row.read));
        // Whatever a record reads back as, writing it again stores the same bytes.
        EXPECT_EQ(RecordValue(*back), value);
    }
}

// Describe builds on these texts, so a field missing from one of them would also go unnoticed in
// the state comparisons of the other tests.
TEST(WalletTxStateTest, TextsOfTheFiveStates)
{
    const std::string hex{RECORD_TEST_BLOCK.ToString()};
    const std::vector<std::pair<TxState, std::string>> rows{
        {TxStateConfirmed{RECORD_TEST_BLOCK, 12, 3}, "Confirmed (block=" + hex + ", height=12, index=3)"},
        {TxStateInMempool{}, "InMempool"},
        {TxStateBlockConflicted{RECORD_TEST_BLOCK, 4}, "BlockConflicted (block=" + hex + ", height=4)"},
        {TxStateInactive{true}, "Inactive (abandoned=1)"},
        {TxStateInactive{false}, "Inactive (abandoned=0)"},
        {TxStateUnrecognized{RECORD_TEST_BLOCK, -9}, "Unrecognized (block=" + hex + ", index=-9)"},
    };
    for (const auto& [state, text] : rows) EXPECT_EQ(TxStateText(state), text);
    // Pins two places in the variant, the second for in-mempool and the fifth for unrecognized;
    // moving either of them fails here.
    EXPECT_EQ(TxState{TxStateInMempool{}}.index(), 1u);
    EXPECT_EQ(TxState{TxStateUnrecognized{}}.index(), 4u);
}

// Feeds hand-made annotation maps to the reader. "n" must become the order position and
// "timesmart" the smart time, and the bookkeeping keys must be gone from mapValue afterwards while
// a user's comment stays.
TEST(WalletTxRecordTest, StoredAnnotationsGiveOrderPositionAndSmartTimeAndLeaveMemory)
{
    struct Row {
        std::map<std::string, std::string> stored;
        int64_t order_pos;
        uint32_t time_smart;
    };
    // Numbers are parsed leniently: "x" gives 0, blanks in front and text behind are passed over
    // so that "  -5tail" gives -5, and a number too large for 64 bits stops at the largest one. A
    // missing "n" gives -1, which stands for no position.
    const std::vector<Row> rows{
        {{{"n", "12"}, {"timesmart", "1700000000"}}, 12, 1700000000},
        {{}, -1, 0},
        {{{"n", "x"}}, 0, 0},
        {{{"n", "  -5tail"}, {"timesmart", "+42"}}, -5, 42},
        {{{"n", "99999999999999999999"}}, std::numeric_limits<int64_t>::max(), 0},
        {{{"timesmart", "4294967297"}}, -1, 1}, // cut to 32 bits
        {{{"spent", "1"}, {"fromaccount", "old"}, {"comment", "kept"}}, -1, 0},
    };
    for (const Row& row : rows) {
        // A record stores "fromaccount" itself; put the row's annotations in its place.
        CWalletTx wtx{SpendingTxRef(2), TxStateInactive{}};
        // A complete value from a plain record is taken apart up to its annotations, so that the
        // fields before and after them can be used again around the row's own map.
        const Bytes plain{RecordValue(wtx)};
        DataStream s{Stream(plain)};
        CTransactionRef tx;
        StreamWithParams<DataStream, TxParams> ws{s, TX_PARAMS_WITNESS};
        UnserializeTransaction(ws, tx);
        uint256 hash;
        int32_t index;
        s >> hash;
        ReadCompactSize(s);
        s >> index;
        ReadCompactSize(s);
        // Read just to move the stream past the original map; what remains in s is then exactly
        // the fields behind it.
        std::map<std::string, std::string> ignored;
        s >> ignored;
        DataStream rebuilt;
        // The single zero bytes are the counts of the two empty lists that were read and dropped
        // above. Leaving one out would shift the fields that follow.
        rebuilt << TX_PARAMS_WITNESS(*tx) << hash << uint8_t{0} << index << uint8_t{0} << row.stored;
        // Copies the unread rest, from the order form to the spent byte, unchanged. Without it the
        // rebuilt value would end too early and reading would throw.
        rebuilt.write(std::span{s.data(), s.size()});

        const auto back{ReadRecord(StreamContent(rebuilt))};
        SCOPED_TRACE(back->mapValue.size());
        EXPECT_EQ(back->m_order_pos, row.order_pos);
        EXPECT_EQ(back->m_time_smart, row.time_smart);
        for (const char* key : {"n", "timesmart", "fromaccount", "spent"}) EXPECT_EQ(back->mapValue.count(key), 0u);
        // One row stores a comment. Comparing the counts checks that it is kept there and does not
        // turn up in the other rows.
        EXPECT_EQ(back->mapValue.count("comment"), row.stored.count("comment"));
    }
}

// An order position of -1 and a smart time of 0 count as unset and are left out of the bytes. Once
// set, they are stored as decimal texts next to the empty "fromaccount".
TEST(WalletTxRecordTest, StoredAnnotationsOfANewRecordAreOnlyFromAccount)
{
    CWalletTx wtx{SpendingTxRef(3), TxStateInactive{}};
    EXPECT_EQ(ReadHead(RecordValue(wtx)).values, (std::map<std::string, std::string>{{"fromaccount", ""}}));

    wtx.m_order_pos = 3;
    // Above 2147483647, the largest signed 32-bit number, so a text made through a signed type
    // would come out negative.
    wtx.m_time_smart = 4000000000;
    wtx.mapValue["comment"] = "rent";
    EXPECT_EQ(ReadHead(RecordValue(wtx)).values,
              (std::map<std::string, std::string>{
                  {"comment", "rent"}, {"fromaccount", ""}, {"n", "3"}, {"timesmart", "4000000000"}}));
    // Storing changed nothing in memory.
    EXPECT_EQ(wtx.mapValue.size(), 1u);
}

// The stored map joins mapValue with the keys the record writes itself. With position 7 an "n" of
// "old" in memory is stored as "7"; with position -1 the record writes no "n" and "old" goes
// through. "fromaccount" is stored empty even when memory holds "x".
TEST(WalletTxRecordTest, StoredAnnotationsMergeInKeyOrderAndTheRecordsOwnKeysWin)
{
    using Values = std::map<std::string, std::string>;
    struct Row {
        Values in_memory;
        int64_t order_pos;
        uint32_t time_smart;
        Values stored;
    };
    // The keys "a", "o" and "z" fall before, between and behind the record's own keys, and
    // "fromaccount0" follows directly on "fromaccount", so a key lost or overwritten at one of
    // these places shows.
    const std::vector<Row> rows{
        {{{"a", "1"}, {"o", "2"}, {"z", "3"}}, 0, 9,
         {{"a", "1"}, {"fromaccount", ""}, {"n", "0"}, {"o", "2"}, {"timesmart", "9"}, {"z", "3"}}},
        // Keys the record does not set itself are copied as they are.
        {{{"fromaccount", "x"}, {"n", "old"}, {"timesmart", "old"}}, -1, 0,
         {{"fromaccount", ""}, {"n", "old"}, {"timesmart", "old"}}},
        {{{"n", "old"}, {"to", "Bob"}}, 7, 0, {{"fromaccount", ""}, {"n", "7"}, {"to", "Bob"}}},
        {{{"timesmart", "old"}}, -1, 4294967295u, {{"fromaccount", ""}, {"timesmart", "4294967295"}}},
        {{{"", ""}, {"fromaccount0", "y"}}, -1, 0, {{"", ""}, {"fromaccount", ""}, {"fromaccount0", "y"}}},
    };
    for (const Row& row : rows) {
        CWalletTx wtx{SpendingTxRef(3), TxStateInactive{}};
        wtx.mapValue = row.in_memory;
        wtx.m_order_pos = row.order_pos;
        wtx.m_time_smart = row.time_smart;
        EXPECT_EQ(ReadHead(RecordValue(wtx)).values, row.stored) << row.order_pos << " " << row.time_smart;
    }
}

// The expected bytes are put together by hand instead of by a second serializer, so a change of
// order or width in the record's own code cannot hide. Wallet files already written depend on this
// layout.
TEST(WalletTxRecordTest, StoredValueHasTheFieldsInTheirOrderAndWidths)
{
    const CTransactionRef tx{SpendingTxRef(4)};
    // The index needs two bytes: 258 is 0x0102 and is stored as 02 01 00 00, lowest byte first. A
    // smaller number would not show the byte order.
    CWalletTx wtx{tx, TxStateConfirmed{RECORD_TEST_BLOCK, 8, 258}};
    wtx.vOrderForm = {{"Message", "hi"}};
    wtx.m_time_received_is_tx_time = 1;
    wtx.m_time_received = 0x01020304;
    wtx.m_from_me = true;

    DataStream tx_bytes;
    tx_bytes << TX_PARAMS_WITNESS(*tx);
    Bytes expected{StreamContent(tx_bytes)};
    // Captures by reference, so the calls below extend expected itself, field after field in
    // stored order.
    const auto append{[&](const Bytes& part) { expected.insert(expected.end(), part.begin(), part.end()); }};
    append(BytesOfHash(RECORD_TEST_BLOCK));
    append(B({0x00}));                   // merkle branch
    append(B({0x02, 0x01, 0x00, 0x00})); // index 258
    append(B({0x00}));                   // previous transactions
    append(B({0x01, 0x0b}));             // one annotation, "fromaccount"
    append(TextBytes("fromaccount"));
    append(B({0x00}));
    append(B({0x01, 0x07}));             // one order-form pair
    append(TextBytes("Message"));
    append(B({0x02}));
    append(TextBytes("hi"));
    append(B({0x01, 0x00, 0x00, 0x00})); // time received is tx time
    append(B({0x04, 0x03, 0x02, 0x01})); // time received
    append(B({0x01}));                   // from me
    append(B({0x00}));                   // spent
    EXPECT_EQ(RecordValue(wtx), expected);
    // The transaction is stored with its witness: marker and flag follow the version.
    EXPECT_EQ(expected[4], std::byte{0x00});
    // The version takes bytes 0 to 3, which puts the marker at 4 and the flag at 5. In the form
    // without witness, byte 4 would begin the count of inputs.
    EXPECT_EQ(expected[5], std::byte{0x01});
}

// The lists that ReadHead expects to be empty are filled here and the spent byte is 1. The reader
// has to get past them without keeping them, and index 3 behind the branch must still give a
// confirmed state.
TEST(WalletTxRecordTest, OldValuesWithMerkleBranchPreviousTransactionsAndSpentByteRead)
{
    const CTransactionRef tx{SpendingTxRef(5)};
    const CTransactionRef prev{SpendingTxRef(6)};
    DataStream old;
    old << TX_PARAMS_WITNESS(*tx) << RECORD_TEST_BLOCK;
    old << std::vector<uint256>{FilledHash(1), FilledHash(2)} << int32_t{3};
    WriteCompactSize(old, 2);
    // An entry has a transaction, hash, branch and index of its own and no length in front, so the
    // reader must parse it whole to find where the next one begins.
    for (int i = 0; i < 2; ++i) {
        old << TX_PARAMS_WITNESS(*prev) << FilledHash(7) << std::vector<uint256>{FilledHash(8)} << int32_t{i};
    }
    old << std::map<std::string, std::string>{{"fromaccount", ""}, {"n", "4"}, {"to", "Bob"}};
    old << std::vector<std::pair<std::string, std::string>>{};
    // In order: time received is tx time, time received, from me, spent. From me is 2 so that a
    // comparison with exactly 1 would fail.
    old << uint32_t{0} << uint32_t{1234} << uint8_t{2} << uint8_t{1};

    const auto back{ReadRecord(StreamContent(old))};
    EXPECT_EQ(back->GetHash(), tx->GetHash());
    EXPECT_EQ(Describe(back->m_state), Describe(TxStateConfirmed{RECORD_TEST_BLOCK, -1, 3}));
    EXPECT_EQ(back->m_order_pos, 4);
    // "n" became the order position and the empty "fromaccount" was dropped, which leaves one key
    // of the three.
    EXPECT_EQ(back->mapValue, (std::map<std::string, std::string>{{"to", "Bob"}}));
    EXPECT_EQ(back->m_time_received, 1234u);
    EXPECT_TRUE(back->m_from_me); // any non-zero byte
}

// Tries the lengths from 0 to one byte less than the full value. Even the last byte, the spent
// mark, is needed: without it the read fails instead of falling back to a default.
TEST(WalletTxRecordTest, EveryValueCutShortFailsAtTheEndOfTheData)
{
    CWalletTx wtx{SpendingTxRef(7), TxStateConfirmed{RECORD_TEST_BLOCK, 2, 1}};
    wtx.vOrderForm = {{"a", "b"}};
    wtx.m_order_pos = 9;
    const Bytes value{RecordValue(wtx)};
    for (size_t len = 0; len < value.size(); ++len) {
        SCOPED_TRACE(len);
        try {
            ReadRecord(Bytes(value.begin(), value.begin() + len));
            ADD_FAILURE() << "read succeeded";
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), "DataStream::read(): end of data");
        }
    }
}

TEST(WalletTxRecordTest, HugeDeclaredListsFailAtTheEndOfTheData)
{
    const CTransactionRef tx{SpendingTxRef(8)};
    // Puts the huge count first into the merkle branch, then, behind an empty branch and index 0,
    // into the list of previous transactions.
    for (const bool merkle : {true, false}) {
        DataStream s;
        s << TX_PARAMS_WITNESS(*tx) << RECORD_TEST_BLOCK;
        if (merkle) {
            WriteCompactSize(s, uint64_t{1} << 60);
        } else {
            s << uint8_t{0} << int32_t{0};
            WriteCompactSize(s, uint64_t{1} << 60);
        }
        // Gives the list a few bytes to start on, so the value ends inside the list and not
        // directly at its count.
        s << RECORD_TEST_BLOCK;
        // A reader that first made room for 2^60 items would raise a length or allocation error,
        // which is not the exception accepted here.
        EXPECT_THROW(ReadRecord(StreamContent(s)), std::ios_base::failure);
    }
}

// Reading into a used record must leave nothing of the old one. The stored value has no comment,
// position or smart time, so those members fall back to empty, -1 and 0, and the cached amounts of
// the old transaction lose their validity.
TEST(WalletTxRecordTest, ReadingOverARecordResetsWhatTheValueDoesNotSay)
{
    CWalletTx stored{SpendingTxRef(9), TxStateInactive{}};
    CWalletTx target{SpendingTxRef(10), TxStateInMempool{}};
    target.mapValue["comment"] = "stale";
    target.m_order_pos = 5;
    target.m_time_smart = 6;
    target.m_cached_amounts[CREDIT].Set(2, 50);
    target.m_cache_empty = false;
    target.m_change_cached = true;
    DataStream s{Stream(RecordValue(stored))};
    s >> target;
    EXPECT_EQ(target.GetHash(), stored.GetHash());
    EXPECT_TRUE(target.mapValue.empty());
    EXPECT_EQ(target.m_order_pos, -1);
    EXPECT_EQ(target.m_time_smart, 0u);
    EXPECT_FALSE(target.m_cached_amounts[CREDIT].IsCached(2));
    EXPECT_TRUE(target.m_cache_empty);
    EXPECT_FALSE(target.m_change_cached);
}

// Adds nothing to its base; it gives the tests that need a directory for a wallet file a group
// name of their own.
class WalletTxFileTest : public WalletObjectTest
{
};

TEST_F(WalletTxFileTest, ARecordSurvivesClosingAndReopeningTheWalletFile)
{
    CWalletTx wtx{SpendingTxRef(11), TxStateBlockConflicted{RECORD_TEST_BLOCK, 30}};
    wtx.mapValue = {{"comment", "c"}, {"replaced_by_txid", "ff"}};
    // The order form is a list of pairs, so a repeated name and the order of the two entries have
    // to survive.
    wtx.vOrderForm = {{"Message", "m1"}, {"Message", "m2"}};
    wtx.m_time_received_is_tx_time = 1;
    wtx.m_time_received = 1700000001;
    wtx.m_time_smart = 1700000002;
    wtx.m_from_me = true;
    wtx.m_order_pos = 41;
    {
        // The scope closes the first database before the file is opened again, so what is read
        // below comes from the file. The batch is declared after the database it uses and is
        // therefore destroyed before it.
        auto db{OpenSQLiteWallet(Dir() / "w")};
        WalletBatch batch{*db};
        ASSERT_TRUE(batch.StoreTx(wtx));
    }
    auto db{OpenSQLiteWallet(Dir() / "w")};
    const auto value{StoredValue(*db, "tx", wtx.GetHash())};
    ASSERT_TRUE(value.has_value());
    const auto back{ReadRecord(*value)};
    // Compares the transactions, not the pointers, since the reader builds a new one.
    EXPECT_EQ(*back->tx, *wtx.tx);
    // The height 30 is not part of the stored pair, hence the -1.
    EXPECT_EQ(Describe(back->m_state), Describe(TxStateBlockConflicted{RECORD_TEST_BLOCK, -1}));
    EXPECT_EQ(back->mapValue, wtx.mapValue);
    EXPECT_EQ(back->vOrderForm, wtx.vOrderForm);
    EXPECT_EQ(back->m_time_received_is_tx_time, 1u);
    EXPECT_EQ(back->m_time_received, wtx.m_time_received);
    EXPECT_EQ(back->m_time_smart, wtx.m_time_smart);
    EXPECT_TRUE(back->m_from_me);
    EXPECT_EQ(back->m_order_pos, 41);
}

// --- Record operations -----------------------------------------------------------------------------------------------

TEST(WalletTxOperationsTest, EffectiveTimeIsTheSmartTimeWhenSet)
{
    CWalletTx wtx{SpendingTxRef(12), TxStateInactive{}};
    wtx.m_time_received = 100;
    EXPECT_EQ(wtx.EffectiveTime(), 100);
    // Earlier than the time received, so the smart time must win by being set, not by being the
    // later one.
    wtx.m_time_smart = 5;
    EXPECT_EQ(wtx.EffectiveTime(), 5);
}

// A reset takes away the marks that say which amounts are valid. The change value 99 itself may
// stay, because its flag is cleared beside it.
TEST(WalletTxOperationsTest, ResettingCachesInvalidatesEveryAmountAndKeepsTheChangeValue)
{
    CWalletTx wtx{SpendingTxRef(13), TxStateInactive{}};
    for (CachedAmount& cache : wtx.m_cached_amounts) cache.Set(3, 7);
    wtx.m_cache_empty = false;
    wtx.m_change_cached = true;
    wtx.m_cached_change = 99;
    wtx.ResetCachedAmounts();
    // m_cached holds the validity marks, so 0 means that no amount counts as cached.
    for (const CachedAmount& cache : wtx.m_cached_amounts) EXPECT_EQ(cache.m_cached, 0);
    EXPECT_TRUE(wtx.m_cache_empty);
    EXPECT_FALSE(wtx.m_change_cached);
    EXPECT_EQ(wtx.m_cached_change, 99);
}

TEST(WalletTxOperationsTest, AssignFromCopiesEveryMemberAndIsANoOpOnItself)
{
    // Keeps an entry that points at source; m_ordered_entry is the iterator to it. The copy
    // receives the same iterator, so its entry still leads to source and not to the copy.
    TxOrderedItems index;
    CWalletTx source{SpendingTxRef(14), TxStateConfirmed{RECORD_TEST_BLOCK, 3, 1}};
    source.mapValue = {{"comment", "x"}};
    source.vOrderForm = {{"k", "v"}};
    source.m_time_received_is_tx_time = 1;
    source.m_time_received = 2;
    source.m_time_smart = 3;
    source.m_from_me = true;
    source.m_order_pos = 4;
    source.m_ordered_entry = index.emplace(4, &source);
    source.m_cached_amounts[DEBIT].Set(1, 11);
    source.m_cache_empty = false;
    source.m_change_cached = true;
    source.m_cached_change = 12;
    source.m_mempool_conflicts = {Txid::FromUint256(FilledHash(9))};

    CWalletTx copy{SpendingTxRef(15), TxStateInMempool{}};
    // Ids the copy took for its old transaction in its own wallet, as many as the new one has outputs: kept, an
    // address walk would read them for the new outputs.
    for (size_t i = 0; i < source.tx->vout.size(); ++i) copy.m_output_script_ids.push_back(77);
    copy.AssignFrom(source);
    EXPECT_TRUE(copy.m_output_script_ids.empty());
    EXPECT_EQ(copy.mapValue, source.mapValue);
    EXPECT_EQ(copy.vOrderForm, source.vOrderForm);
    EXPECT_EQ(copy.m_time_received_is_tx_time, 1u);
    EXPECT_EQ(copy.m_time_received, 2u);
    EXPECT_EQ(copy.m_time_smart, 3u);
    EXPECT_TRUE(copy.m_from_me);
    EXPECT_EQ(copy.m_order_pos, 4);
    EXPECT_EQ(copy.m_ordered_entry, source.m_ordered_entry);
    EXPECT_TRUE(copy.m_cached_amounts[DEBIT].IsCached(1));
    EXPECT_EQ(copy.m_cached_amounts[DEBIT].m_value[1], 11);
    EXPECT_FALSE(copy.m_cache_empty);
    EXPECT_TRUE(copy.m_change_cached);
    EXPECT_EQ(copy.m_cached_change, 12);
    EXPECT_EQ(copy.tx, source.tx); // the same shared transaction
    EXPECT_EQ(Describe(copy.m_state), Describe(source.m_state));
    EXPECT_EQ(copy.m_mempool_conflicts, source.m_mempool_conflicts);

    // An assignment that cleared its members before copying would empty a record assigned to
    // itself. The stored bytes must be the same before and after.
    const Bytes before{RecordValue(source)};
    source.AssignFrom(source);
    EXPECT_EQ(RecordValue(source), before);
    EXPECT_EQ(source.mapValue.size(), 1u);
}

TEST(WalletTxOperationsTest, EquivalenceIgnoresSignatureScriptsAndWitnessesOnly)
{
    const CMutableTransaction base{SpendingTx(16, 2, 2)};
    const CWalletTx original{MakeTransactionRef(base), TxStateInactive{}};
    struct Row {
        const char* change;
        // A plain function pointer is enough, since the lambdas in the rows capture nothing.
        void (*apply)(CMutableTransaction&);
        bool equivalent;
    };
    const std::vector<Row> rows{
        {"signature script", [](CMutableTransaction& m) { m.vin[1].scriptSig = BuildScriptFrom(OP_2); }, true},
        {"witness", [](CMutableTransaction& m) { m.vin[0].scriptWitness.stack.clear(); }, true},
        {"both", [](CMutableTransaction& m) { m.vin[0].scriptSig.clear(); m.vin[1].scriptWitness.stack = {{1}}; }, true},
        {"sequence", [](CMutableTransaction& m) { m.vin[0].nSequence = 1; }, false},
        {"output amount", [](CMutableTransaction& m) { m.vout[1].nValue += 1; }, false},
        {"outpoint", [](CMutableTransaction& m) { m.vin[1].prevout.n = 9; }, false},
        {"lock time", [](CMutableTransaction& m) { m.nLockTime = 78; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        // A new copy per row, so the changes do not add up.
        CMutableTransaction changed{base};
        row.apply(changed);
        const CWalletTx other{MakeTransactionRef(changed), TxStateInactive{}};
        // Asked in both directions, because the answer must not depend on which record is asked.
        EXPECT_EQ(original.MatchesIgnoringSignatures(other), row.equivalent);
        EXPECT_EQ(other.MatchesIgnoringSignatures(original), row.equivalent);
    }
}

// --- State rules -------------------------------------------------------------------------------------------------

struct RuleRow {
    const char* what;
    TxState before;
    TxState after;
    // What the rule reports to its caller: whether the record changed and, with NOTIFY_CHANGED,
    // that the change is to be announced.
    TxStateUpdate answer;
};

// Applies the rule to a new record per row and compares the answer and the state separately: a
// rule might report a change it did not make, or make one it does not report.
void CheckRule(const std::vector<RuleRow>& rows, const std::function<TxStateUpdate(CWalletTx&)>& rule)
{
    for (const RuleRow& row : rows) {
        CWalletTx wtx{SpendingTxRef(30), row.before};
        EXPECT_EQ(rule(wtx), row.answer) << row.what;
        EXPECT_EQ(Describe(wtx.m_state), Describe(row.after)) << row.what;
    }
}

// Abandoning twice answers UNCHANGED the second time, and a block conflict is left as it is. A
// confirmed or in-mempool record breaks the rule's precondition and ends the process, so callers
// have to rule those out first.
TEST(WalletTxRuleTest, AbandonTurnsInactiveAndUnrecognizedRecordsIntoAbandonedOnes)
{
    CheckRule(
        {
            {"inactive", TxStateInactive{false}, TxStateInactive{true}, TxStateUpdate::NOTIFY_CHANGED},
            {"abandoned", TxStateInactive{true}, TxStateInactive{true}, TxStateUpdate::UNCHANGED},
            {"unrecognized", TxStateUnrecognized{RECORD_TEST_BLOCK, 7}, TxStateInactive{true},
             TxStateUpdate::NOTIFY_CHANGED},
            {"block-conflicted", TxStateBlockConflicted{RECORD_TEST_BLOCK, 3}, TxStateBlockConflicted{RECORD_TEST_BLOCK, 3},
             TxStateUpdate::UNCHANGED},
        },
        ApplyAbandonRule);
    CWalletTx confirmed{SpendingTxRef(31), TxStateConfirmed{RECORD_TEST_BLOCK, 1, 0}};
    // The pattern is a regular expression matched against the dying process's error output, so the
    // parentheses of the quoted condition are escaped.
    EXPECT_DEATH(ApplyAbandonRule(confirmed), "!wtx.isConfirmed\\(\\)");
    CWalletTx in_mempool{SpendingTxRef(31), TxStateInMempool{}};
    EXPECT_DEATH(ApplyAbandonRule(in_mempool), "!wtx.InMempool\\(\\)");
}

TEST(WalletTxRuleTest, ABlockConflictReplacesOnlyAShallowerState)
{
    const uint256 other{FilledHash(0xcd)};
    // The new conflict is at height 20 with depth -3, which fits a tip at 22: blocks 20, 21 and
    // 22. The inner lambda copies what it uses, as current_depth is gone once rule_at has
    // returned.
    const auto rule_at{[&](int current_depth) {
        return [=](CWalletTx& wtx) { return ApplyBlockConflictRule(wtx, other, 20, -3, current_depth); };
    }};
    const TxStateBlockConflicted conflicted{other, 20};
    // An unconfirmed record has depth 0. Since -3 lies below that, the conflict replaces the
    // state, abandoned or not.
    CheckRule({{"unconfirmed", TxStateInactive{true}, conflicted, TxStateUpdate::CHANGED}}, rule_at(0));
    CheckRule({{"less deeply conflicted", TxStateBlockConflicted{RECORD_TEST_BLOCK, 22},
                conflicted, TxStateUpdate::CHANGED}}, rule_at(-1));
    // Equal depths do not replace each other, so the block recorded first stays.
    CheckRule({{"as deeply conflicted", TxStateBlockConflicted{RECORD_TEST_BLOCK, 20},
                TxStateBlockConflicted{RECORD_TEST_BLOCK, 20}, TxStateUpdate::UNCHANGED}}, rule_at(-3));
    CheckRule({{"more deeply conflicted", TxStateBlockConflicted{RECORD_TEST_BLOCK, 10},
                TxStateBlockConflicted{RECORD_TEST_BLOCK, 10}, TxStateUpdate::UNCHANGED}}, rule_at(-13));
}

// With the block at height 10 taken away, conflicts at 10 and 11 no longer hold and become plain
// inactive, while one at 9 still does. This rule leaves confirmed records alone, even at height
// 12.
TEST(WalletTxRuleTest, DisconnectingABlockReleasesConflictsAtOrAboveIt)
{
    CheckRule(
        {
            {"conflicted above", TxStateBlockConflicted{RECORD_TEST_BLOCK, 11}, TxStateInactive{false},
             TxStateUpdate::CHANGED},
            {"conflicted at", TxStateBlockConflicted{RECORD_TEST_BLOCK, 10}, TxStateInactive{false},
             TxStateUpdate::CHANGED},
            {"conflicted below", TxStateBlockConflicted{RECORD_TEST_BLOCK, 9}, TxStateBlockConflicted{RECORD_TEST_BLOCK, 9},
             TxStateUpdate::UNCHANGED},
            {"confirmed above", TxStateConfirmed{RECORD_TEST_BLOCK, 12, 0}, TxStateConfirmed{RECORD_TEST_BLOCK, 12, 0},
             TxStateUpdate::UNCHANGED},
            {"abandoned", TxStateInactive{true}, TxStateInactive{true}, TxStateUpdate::UNCHANGED},
        },
        [](CWalletTx& wtx) { return ApplyDisconnectRule(wtx, 10); });
}

// The ids are kept in a set beside the state. The second report finds its id there and answers
// UNCHANGED, and the record still counts as in the mempool.
TEST(WalletTxRuleTest, AMempoolConflictIsRecordedOnce)
{
    CWalletTx wtx{SpendingTxRef(32), TxStateInMempool{}};
    const Txid conflicting{Txid::FromUint256(FilledHash(5))};
    EXPECT_EQ(ApplyMempoolConflictRule(wtx, conflicting), TxStateUpdate::CHANGED);
    EXPECT_EQ(ApplyMempoolConflictRule(wtx, conflicting), TxStateUpdate::UNCHANGED);
    EXPECT_EQ(wtx.m_mempool_conflicts, std::set<Txid>{conflicting});
    EXPECT_TRUE(wtx.InMempool());
}

} // namespace
