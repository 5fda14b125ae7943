/*
 * Builds one fixed transaction and, apart from it, the bytes it has to serialize to, then checks
 * reading, writing, identifiers, sizes and weight against those bytes. TwoInTwoOut and
 * ExpectedBytes form a pair, so a change to one needs the matching change in the other. Serialized
 * and Read pass data through a DataStream under a TxParams that permits or forbids witness data.
 * WitnessForm supplies smaller inputs for the error cases, and the remaining tests cover
 * comparison, value totals and debug text. The tests share no mutable state and can run in any
 * order.
 */
#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ios>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }
// Emits the low width bytes of v, least significant first: 0x01020304 with width 4 becomes 04 03
// 02 01. Higher bytes are dropped silently, and width must not exceed 8 because a shift by 64 or
// more is undefined.
void AppendLE(Bytes& b, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void AppendBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

uint256 Sha256d(const Bytes& b)
{
    uint256 h;
    CSHA256().Write(b.data(), b.size()).Finalize(h.data());
    // The second pass can write over its own input because Write has taken in the 32 bytes before
    // Finalize stores the result.
    CSHA256().Write(h.data(), 32).Finalize(h.data());
    return h;
}

// Fills the id with rising bytes, so 0x10 gives 10 11 up to 2f in stored order. Since neighbouring
// bytes differ, a reversed or shifted hash cannot pass as correct.
Txid TxidOfByte(uint8_t fill)
{
    uint256 h;
    for (size_t i = 0; i < 32; ++i) h.data()[i] = uint8_t(fill + i);
    return Txid::FromUint256(h);
}

/** A typical payment: two inputs, two outputs, and when asked a two-item witness on the first input only. */
CMutableTransaction TwoInTwoOut(bool with_witness)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.nLockTime = 0x11223344;
    mtx.vin.emplace_back(TxidOfByte(0x10), 1, CScript(Bytes{0x51, 0x52}), 0xfffffffd);
    // The index has four different bytes, so a wrong byte order shows up in the comparison. The
    // empty script covers a zero length prefix.
    mtx.vin.emplace_back(TxidOfByte(0x80), 0x01020304, CScript(), CTxIn::SEQUENCE_FINAL);
    mtx.vout.emplace_back(50 * COIN, CScript(Bytes(22, 0xab)));
    // 300 bytes need a three-byte length prefix, while the 22-byte script above needs only one
    // byte.
    mtx.vout.emplace_back(1234, CScript(Bytes(300, 0xcd)));
    // 253 is the smallest length that no longer fits a one-byte CompactSize. The second input
    // keeps an empty stack, which still has to be written in the witness form.
    if (with_witness) mtx.vin[0].scriptWitness.stack = {Bytes{0xaa, 0xbb}, Bytes(253, 0x77)};
    return mtx;
}

/** The byte layout of TwoInTwoOut, written out field by field. */
Bytes ExpectedBytes(bool witness_form)
{
    Bytes b;
    AppendLE(b, 2, 4);
    // The zero stands where the input count would otherwise be, and the one after it is the flag
    // saying that witness stacks follow the outputs.
    if (witness_form) Append(b, {0x00, 0x01});
    Append(b, {0x02});
    for (uint8_t i = 0; i < 32; ++i) b.push_back(uint8_t(0x10 + i));
    AppendLE(b, 1, 4);
    Append(b, {0x02, 0x51, 0x52});
    AppendLE(b, 0xfffffffd, 4);
    for (uint8_t i = 0; i < 32; ++i) b.push_back(uint8_t(0x80 + i));
    AppendLE(b, 0x01020304, 4);
    Append(b, {0x00});
    AppendLE(b, 0xffffffff, 4);
    Append(b, {0x02});
    AppendLE(b, uint64_t(50 * COIN), 8);
    Append(b, {22});
    AppendBytes(b, Bytes(22, 0xab));
    AppendLE(b, 1234, 8);
    Append(b, {0xfd, 0x2c, 0x01}); // 300 as a CompactSize
    AppendBytes(b, Bytes(300, 0xcd));
    if (witness_form) {
        // Stacks follow in input order, without a count of inputs in front. Here 02 is the number
        // of items, 02 aa bb the first item with its length, and fd fd 00 the length 253 of the
        // second item.
        Append(b, {0x02, 0x02, 0xaa, 0xbb, 0xfd, 0xfd, 0x00});
        AppendBytes(b, Bytes(253, 0x77));
        Append(b, {0x00}); // the second input has an empty stack
    }
    AppendLE(b, 0x11223344, 4);
    return b;
}

// Wraps the object with the parameters before streaming it, since they decide whether the witness
// is written.
template <typename T>
Bytes Serialized(const T& obj, const TxParams& params)
{
    DataStream ds;
    ds << params(obj);
    return Bytes(reinterpret_cast<const uint8_t*>(ds.data()), reinterpret_cast<const uint8_t*>(ds.data()) + ds.size());
}

// Parses one transaction from the front of the bytes. Unread bytes are not an error here; their
// number goes to left when the caller asks for it. If parsing throws, left keeps its old value.
CTransactionRef Read(const Bytes& bytes, const TxParams& params, size_t* left = nullptr)
{
    DataStream ds{bytes};
    CTransactionRef tx = std::make_shared<const CTransaction>(deserialize, params, ds);
    if (left) *left = ds.size();
    return tx;
}

TEST(Transaction, IdentifiersWithoutWitnessAreTheHashOfTheBasicForm)
{
    const CMutableTransaction mtx = TwoInTwoOut(false);
    const CTransaction tx{mtx};
    EXPECT_FALSE(tx.HasAnyWitness());
    EXPECT_EQ(Serialized(tx, TX_PARAMS_NO_WITNESS), ExpectedBytes(false));
    // The writer never emits the marker for a transaction without witness.
    EXPECT_EQ(Serialized(tx, TX_PARAMS_WITNESS), ExpectedBytes(false));
    EXPECT_EQ(tx.GetHash().ToUint256(), Sha256d(ExpectedBytes(false)));
    // With no witness both serializations are the same bytes, so the two identifiers must
    // coincide.
    EXPECT_EQ(tx.GetWtxid().ToUint256(), tx.GetHash().ToUint256());
    EXPECT_EQ(mtx.ComputeTxid(), tx.GetHash());
}

TEST(Transaction, IdentifiersWithWitness)
{
    const CMutableTransaction mtx = TwoInTwoOut(true);
    const CTransaction tx{mtx};
    EXPECT_TRUE(tx.HasAnyWitness());
    EXPECT_EQ(Serialized(tx, TX_PARAMS_NO_WITNESS), ExpectedBytes(false));
    EXPECT_EQ(Serialized(tx, TX_PARAMS_WITNESS), ExpectedBytes(true));
    EXPECT_EQ(tx.GetHash().ToUint256(), Sha256d(ExpectedBytes(false)));
    // The wtxid hashes the form with marker, flag and stacks, so it differs from the txid for this
    // transaction.
    EXPECT_EQ(tx.GetWtxid().ToUint256(), Sha256d(ExpectedBytes(true)));
    EXPECT_EQ(tx.HashWithWitness(), Sha256d(ExpectedBytes(true)));
    EXPECT_EQ(mtx.ComputeTxid(), tx.GetHash());
    // The witness does not enter the txid.
    EXPECT_EQ(tx.GetHash(), CTransaction{TwoInTwoOut(false)}.GetHash());
}

TEST(Transaction, RoundTripsInBothForms)
{
    for (const bool witness : {false, true}) {
        const CTransaction tx{TwoInTwoOut(witness)};
        // Starts at a value other than the expected 0, so a count that was not written cannot pass
        // the check.
        size_t left = 99;
        // Parses the handwritten bytes and not the writer's output, so matching mistakes in reader
        // and writer cannot cancel out.
        const CTransactionRef back = Read(ExpectedBytes(witness), TX_PARAMS_WITNESS, &left);
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(back->GetHash(), tx.GetHash());
        EXPECT_EQ(back->GetWtxid(), tx.GetWtxid());
        // Inputs compare equal even when their witnesses differ, so the stack needs a check of its
        // own.
        EXPECT_EQ(back->vin[0].scriptWitness.stack, tx.vin[0].scriptWitness.stack);
        EXPECT_EQ(back->vout, tx.vout);
        EXPECT_EQ(back->nLockTime, tx.nLockTime);
        // Read back as a mutable transaction, and read into a shared reference.
        DataStream ds{ExpectedBytes(witness)};
        CTransactionRef ref;
        StreamWithParams<DataStream, TxParams> ps{ds, TX_PARAMS_WITNESS};
        UnserializeTransaction(ps, ref);
        EXPECT_EQ(ref->GetWtxid(), tx.GetWtxid());
    }
    // The form without witness is read as such with witness data forbidden.
    EXPECT_EQ(Read(ExpectedBytes(false), TX_PARAMS_NO_WITNESS)->GetHash(), CTransaction{TwoInTwoOut(false)}.GetHash());
}

// The bytes are version, 00, 00 and lock time, 4 + 1 + 1 + 4 = 10. With witness forbidden the
// zeros are the input and output counts. With witness permitted they look like a marker with flag
// 0, which must also give an empty transaction and leave the lock time in place.
TEST(Transaction, EmptyTransactionReadsInBothSettings)
{
    Bytes b;
    AppendLE(b, 1, 4);
    Append(b, {0x00, 0x00});
    AppendLE(b, 7, 4);
    for (const TxParams* params : {&TX_PARAMS_WITNESS, &TX_PARAMS_NO_WITNESS}) {
        size_t left = 99;
        const CTransactionRef tx = Read(b, *params, &left);
        EXPECT_EQ(left, 0u); // 10 bytes consumed either way
        EXPECT_TRUE(tx->vin.empty());
        EXPECT_TRUE(tx->vout.empty());
        EXPECT_EQ(tx->nLockTime, 7u);
    }
}

TEST(Transaction, WithoutWitnessAnEmptyInputListIsFollowedByTheOutputs)
{
    Bytes b;
    AppendLE(b, 1, 4);
    // Read without witness this is no inputs and one output, with value 5 and the one-byte script
    // 6a. Read with witness, 01 is the flag and the 05 after it becomes an input count; only 13
    // bytes are then left, too few for even the first 32-byte hash.
    Append(b, {0x00, 0x01});
    AppendLE(b, 5, 8);
    Append(b, {0x01, 0x6a});
    AppendLE(b, 0, 4);
    const CTransactionRef tx = Read(b, TX_PARAMS_NO_WITNESS);
    EXPECT_TRUE(tx->vin.empty());
    ASSERT_EQ(tx->vout.size(), 1u);
    EXPECT_EQ(tx->vout[0].nValue, 5);
    // With witness permitted the same bytes are a witness form with flag 1 and fail.
    EXPECT_THROW(Read(b, TX_PARAMS_WITNESS), std::ios_base::failure);
}

/** version, 00, flag, one input, one output, the witness stacks as given, lock time. */
Bytes WitnessForm(uint8_t flag, const Bytes& stacks)
{
    Bytes b;
    AppendLE(b, 2, 4);
    Append(b, {0x00, flag, 0x01});
    AppendBytes(b, Bytes(32, 0x42));
    AppendLE(b, 0, 4);
    Append(b, {0x00});
    AppendLE(b, 0xffffffff, 4);
    Append(b, {0x01});
    AppendLE(b, 1000, 8);
    Append(b, {0x00});
    AppendBytes(b, stacks);
    AppendLE(b, 0, 4);
    return b;
}

// Works on its own copy, so the caller's bytes stay whole. The input must not be empty, because
// pop_back on an empty vector is undefined.
Bytes Truncated(Bytes b)
{
    b.pop_back();
    return b;
}

// The string constructor can repeat only a single character, while the hex texts below need a
// two-digit unit repeated.
std::string Repeat(const std::string& unit, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(Transaction, MalformedWitnessFlagsFailWithTheirMessages)
{
    const Bytes one_item = {0x01, 0x01, 0x99};
    const Bytes empty_stack = {0x00};
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message; // nullptr: reads fine
    };
    // Bit 0 of the flag announces stacks; bits left over after that are unknown data. Flag 2 has
    // no stacks to read and fails on the leftover bit. Flag 3 reads the stacks first, so an empty
    // stack is reported as superfluous before the leftover bit 2 is looked at, while a filled one
    // gets as far as the unknown data error.
    const Case cases[] = {
        {"flag 1, one 1-byte item", WitnessForm(0x01, one_item), nullptr},
        {"flag 1, empty stack", WitnessForm(0x01, empty_stack), "Superfluous witness record"},
        {"flag 2", WitnessForm(0x02, {}), "Unknown transaction optional data"},
        {"flag 3, non-empty stack", WitnessForm(0x03, one_item), "Unknown transaction optional data"},
        {"flag 3, empty stack", WitnessForm(0x03, empty_stack), "Superfluous witness record"},
        {"truncated lock time", Truncated(WitnessForm(0x01, one_item)), "DataStream::read(): end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.message) {
            const CTransactionRef tx = Read(c.bytes, TX_PARAMS_WITNESS);
            EXPECT_TRUE(tx->HasAnyWitness());
            EXPECT_EQ(tx->vin[0].scriptWitness.stack, std::vector<Bytes>{Bytes{0x99}});
            continue;
        }
        try {
            Read(c.bytes, TX_PARAMS_WITNESS);
            // Reached only when nothing was thrown; without it a malformed input that reads fine
            // would pass the test unnoticed.
            ADD_FAILURE() << "read succeeded";
        } catch (const std::ios_base::failure& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Transaction, FailedReadLeavesTheReferenceUnchanged)
{
    const CTransactionRef before = MakeTransactionRef(TwoInTwoOut(true));
    CTransactionRef ref = before;
    DataStream ds{WitnessForm(0x02, {})};
    StreamWithParams<DataStream, TxParams> ps{ds, TX_PARAMS_WITNESS};
    EXPECT_THROW(UnserializeTransaction(ps, ref), std::ios_base::failure);
    // Shared pointers compare by address, so this shows that ref still points to the very same
    // object and not just to an equal one.
    EXPECT_EQ(ref, before);
}

TEST(Transaction, ForgedInputCountFailsAtTheEndOfTheData)
{
    Bytes b;
    AppendLE(b, 2, 4);
    // The byte after the version is fe, not 00, so it starts a count and not a marker. The four
    // bytes after it are little-endian and make 33,554,432. The error has to come from the missing
    // first input, not from trying to make room for the whole claimed count.
    Append(b, {0xfe, 0x00, 0x00, 0x00, 0x02}); // 0x02000000 inputs claimed, none supplied
    try {
        Read(b, TX_PARAMS_WITNESS);
        ADD_FAILURE() << "read succeeded";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "DataStream::read(): end of data");
    }
}

TEST(Transaction, MovingIntoTheImmutableFormEmptiesTheLists)
{
    CMutableTransaction mtx = TwoInTwoOut(true);
    // Must be computed before the move, which empties the lists the identifier depends on.
    const Txid expected = mtx.ComputeTxid();
    const CTransaction tx{std::move(mtx)};
    EXPECT_TRUE(mtx.vin.empty());
    EXPECT_TRUE(mtx.vout.empty());
    EXPECT_EQ(tx.GetHash(), expected);
    // Copying back and forth keeps the identifiers.
    const CTransaction copy{CMutableTransaction{tx}};
    // Comparing the wtxid also covers the witness, which a txid comparison would miss.
    EXPECT_EQ(copy.GetWtxid(), tx.GetWtxid());
    const CMutableTransaction fresh;
    EXPECT_EQ(fresh.version, 2u);
    EXPECT_EQ(fresh.nLockTime, 0u);
}

TEST(Transaction, CoinbaseAndOutpoints)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint{}, CScript(Bytes{0x01, 0x02}));
    EXPECT_TRUE(CTransaction{mtx}.IsCoinBase());
    // A second input is enough to end coinbase status, even though both prevouts are null.
    mtx.vin.emplace_back(COutPoint{});
    EXPECT_FALSE(CTransaction{mtx}.IsCoinBase());
    EXPECT_TRUE(COutPoint{}.IsNull());
    // A null outpoint needs the largest index as well as the zero hash, so index 0 makes this an
    // ordinary one.
    EXPECT_FALSE(COutPoint(Txid{}, 0).IsNull());

    // Ordered by the stored txid bytes, first byte most significant, then by index.
    uint256 low, high;
    // Byte 31 of low is ff and byte 0 of high is 01. Comparing from byte 0 puts low first; reading
    // the bytes as a little-endian number would reverse the order. The indexes 9 and 0 below also
    // show that the hash decides before the index does.
    low.data()[31] = 0xff;
    high.data()[0] = 0x01;
    EXPECT_LT(COutPoint(Txid::FromUint256(low), 9), COutPoint(Txid::FromUint256(high), 0));
    EXPECT_LT(COutPoint(Txid::FromUint256(low), 1), COutPoint(Txid::FromUint256(low), 0xfffffffe));

    // Inputs compare without their witness.
    CTxIn a{TxidOfByte(1), 2}, b{TxidOfByte(1), 2};
    b.scriptWitness.stack = {Bytes{1}};
    EXPECT_EQ(a, b);
}

TEST(Transaction, ValueOutStaysInTheMoneyRange)
{
    auto with_outputs = [](std::initializer_list<CAmount> values) {
        CMutableTransaction mtx;
        for (CAmount v : values) mtx.vout.emplace_back(v, CScript());
        return CTransaction{mtx};
    };
    EXPECT_EQ(with_outputs({MAX_AMOUNT - 5, 5}).GetValueOut(), MAX_AMOUNT);
    EXPECT_EQ(with_outputs({}).GetValueOut(), 0);
    // The first case has valid single values whose sum is one too large. In the last, adding the
    // largest CAmount to 5 would overflow a signed integer, so the value has to be range-checked
    // before it is added.
    for (const auto& tx : {with_outputs({MAX_AMOUNT - 5, 6}), with_outputs({-1}), with_outputs({MAX_AMOUNT + 1}),
                           with_outputs({5, std::numeric_limits<CAmount>::max()})}) {
        try {
            tx.GetValueOut();
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "GetValueOut: value out of range");
        }
    }
}

TEST(Transaction, SizeAndWeight)
{
    for (const bool witness : {false, true}) {
        const CTransaction tx{TwoInTwoOut(witness)};
        const uint64_t base = ExpectedBytes(false).size();
        const uint64_t total = ExpectedBytes(witness).size();
        EXPECT_EQ(tx.SerializedSizeWithWitness(), total);
        // Base bytes count four times and witness bytes once. The base form is 436 bytes, giving 4
        // * 436 = 1744 without witness; with witness the total is 699 and the weight 3 * 436 + 699
        // = 2007.
        EXPECT_EQ(GetTransactionWeight(tx), int64_t(3 * base + total));
    }
}

// The counted sizes feed the block weight limit: every length prefix around the CompactSize boundaries, inputs with
// and without witness stacks side by side, and the marker bytes only when some stack is not empty.
TEST(Transaction, CountedSizesEqualTheSerializedSizes)
{
    struct Shape {
        size_t inputs, outputs, script_sig, script_pubkey;
        size_t stack_items, item_size; // given to every other input (0 items: no witness)
    };
    // A CompactSize takes one byte up to 252, three up to 65535 and five up to 0xffffffff, so the
    // shapes sit on both sides of these limits. The third shape has one item of zero length: its
    // stack is not empty, so the witness form is still required.
    const Shape shapes[] = {
        {0, 0, 0, 0, 0, 0},      {1, 1, 0, 0, 0, 0},         {1, 1, 0, 0, 1, 0},       {2, 1, 107, 25, 2, 33},
        {3, 2, 252, 252, 2, 252}, {3, 2, 253, 253, 2, 253},  {1, 1, 65535, 65536, 1, 65535},
        {1, 1, 0, 0, 253, 1},    {253, 253, 1, 1, 1, 1312},  {252, 1, 0, 34, 2, 65536}, {0, 3, 0, 22, 0, 0},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << shape.inputs << " inputs, " << shape.stack_items << " items of "
                                        << shape.item_size << ", script sizes " << shape.script_sig << "/"
                                        << shape.script_pubkey);
        CMutableTransaction mtx;
        for (size_t i = 0; i < shape.inputs; ++i) {
            CTxIn in{COutPoint{TxidOfByte(uint8_t(i)), uint32_t(i)}, CScript(Bytes(shape.script_sig, 0x51)), 7};
            // Only inputs with an even index get a stack, so shapes with two or more inputs mix
            // both kinds. With 0 items the assign leaves the stack empty.
            if (i % 2 == 0) in.scriptWitness.stack.assign(shape.stack_items, Bytes(shape.item_size, 0xab));
            mtx.vin.push_back(std::move(in));
        }
        for (size_t o = 0; o < shape.outputs; ++o) mtx.vout.emplace_back(CAmount(o), CScript(Bytes(shape.script_pubkey, 0x6a)));
        const CTransaction tx{mtx};
        const TxSizes sizes{TransactionSizes(tx)};
        EXPECT_EQ(sizes.base, GetSerializedSize(tx, TX_PARAMS_NO_WITNESS));
        EXPECT_EQ(sizes.total, GetSerializedSize(tx, TX_PARAMS_WITNESS));
        // The total may exceed the base only when some stack has an item; otherwise marker, flag
        // and stack counts are all left out.
        EXPECT_EQ(sizes.total > sizes.base, tx.HasWitness());
        EXPECT_EQ(GetTransactionWeight(tx), int64_t(3 * sizes.base + sizes.total));
    }
}

TEST(Transaction, DebugTexts)
{
    // The hash is cut to ten hex digits, and the default index 0xffffffff prints as 4294967295.
    EXPECT_EQ(COutPoint{}.ToString(), "COutPoint(0000000000, 4294967295)");

    CTxIn coinbase{COutPoint{}, CScript(Bytes(20, 0xee))};
    EXPECT_EQ(coinbase.ToString(), "CTxIn(COutPoint(0000000000, 4294967295), coinbase " + std::string(40, 'e') + ")");
    CTxIn spend{TxidOfByte(0), 3, CScript(Bytes(20, 0xab)), 5};
    // The script is cut to 24 hex digits, or 12 of its 20 bytes, whereas the coinbase script above
    // shows all 20. The sequence appears here because it was set to 5; the coinbase has the
    // default one and its text omits it.
    EXPECT_EQ(spend.ToString(), "CTxIn(COutPoint(" + spend.prevout.hash.ToString().substr(0, 10) +
                                    ", 3), scriptSig=" + Repeat("ab", 12) + ", nSequence=5)");

    // The amount splits into 1 whole coin and a remainder of 50000001, printed with eight digits.
    // Of the 40 script bytes only 15 are shown.
    EXPECT_EQ(CTxOut(150000001, CScript(Bytes(40, 0x01))).ToString(),
              "CTxOut(nValue=1.50000001, scriptPubKey=" + Repeat("01", 15) + ")");

    CMutableTransaction mtx;
    mtx.version = 1;
    mtx.vin.emplace_back(COutPoint{}, CScript());
    mtx.vin.emplace_back(TxidOfByte(7), 0);
    mtx.vin[1].scriptWitness.stack = {Bytes{0x01}, Bytes{0xab, 0xcd}};
    mtx.vout.emplace_back(COIN, CScript());
    const CTransaction tx{mtx};
    // The lines come in groups: all inputs, then one witness line for each input, then the
    // outputs. An input without witness still gets its empty CScriptWitness line.
    const std::string expected =
        "CTransaction(hash=" + tx.GetHash().ToString().substr(0, 10) + ", ver=1, vin.size=2, vout.size=1, nLockTime=0)\n" +
        "    " + tx.vin[0].ToString() + "\n" + "    " + tx.vin[1].ToString() + "\n" + "    CScriptWitness()\n" +
        "    CScriptWitness(01, abcd)\n" + "    CTxOut(nValue=1.00000000, scriptPubKey=)\n";
    EXPECT_EQ(tx.ToString(), expected);
}

} // namespace
