/*
 * Pins the JSON objects that report an output being received or spent. Both tests feed the
 * functions from one fixed transaction and a hand-made block index, and a null index stands for
 * the mempool. Confirmed entries are compared as complete text, mempool entries by their member
 * names in order. The expected text takes its hashes and script object from the library's own
 * helpers, so a mismatch points at the entry's fields, their order or their number format.
 */
#include <rpc/descriptor_activity.h>

#include <chain.h>
#include <core_io.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace descriptor_activity_tests {

// A version 0 witness program of 22 bytes: 00, the push length 14 (20 in decimal), then 20 bytes
// of 0xdd.
CScript ActivityScript() { return CScript{ParseHexBytes("0014" + std::string(40, 'd'))}; }

/** A transaction with two inputs and two outputs, the second output paying ActivityScript. */
CTransactionRef ActivityTx()
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 7});
    // The largest 32-bit output index. Converted through a signed 32-bit integer it would print as
    // -1, which the full-text comparison in SpendEntries would catch.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 4294967295u});
    tx.vout.emplace_back(1, CScript{});
    tx.vout.emplace_back(250000000, ActivityScript());
    return MakeTransactionRef(std::move(tx));
}

std::string ScriptJson(const CScript& script)
{
    JsonValue out{JsonValue::Object};
    ScriptPubKeyToJSON(script, out, true, true);
    return out.WriteJson();
}

TEST(DescriptorActivityTest, ReceiveEntries)
{
    const CTransactionRef tx = ActivityTx();
    uint256 hash;
    hash.begin()[0] = 0x5a;
    CBlockIndex entry;
    // The index entry holds a pointer to the hash, so the hash has to outlive the entry.
    entry.phashBlock = &hash;
    entry.nHeight = 321;

    const JsonValue in_block = ReceiveActivityToJSON(tx->vout[1], &entry, 1, tx);
    // 250000000 base units are written with eight decimals and trailing zeros kept, as 2.50000000.
    EXPECT_EQ(in_block.WriteJson(), R"({"type":"receive","amount":2.50000000,"blockhash":")" + hash.GetHex() +
                                        R"(","height":321,"txid":")" + tx->GetHash().GetHex() +
                                        R"(","vout":1,"output_spk":)" + ScriptJson(ActivityScript()) + "}");
    const JsonValue in_mempool = ReceiveActivityToJSON(tx->vout[1], nullptr, 1, tx);
    // Without a block, blockhash and height are left out altogether rather than written as null.
    EXPECT_EQ(in_mempool.MemberKeys(), (std::vector<std::string>{"type", "amount", "txid", "vout", "output_spk"}));
}

TEST(DescriptorActivityTest, SpendEntries)
{
    const CTransactionRef tx = ActivityTx();
    uint256 hash;
    hash.begin()[31] = 0x01;
    CBlockIndex entry;
    entry.phashBlock = &hash;
    entry.nHeight = 9;

    // An input carries just the outpoint it spends, so the spent output's script and amount are
    // passed separately. Here 4200 becomes 0.00004200.
    const JsonValue in_block = SpendActivityToJSON(ActivityScript(), 4200, tx, 1, tx->vin[1].prevout, &entry);
    EXPECT_EQ(in_block.WriteJson(), R"({"type":"spend","amount":0.00004200,"blockhash":")" + hash.GetHex() +
                                        R"(","height":9,"spend_txid":")" + tx->GetHash().GetHex() +
                                        R"(","spend_vin":1,"prevout_txid":")" + uint256::ONE.GetHex() +
                                        R"(","prevout_vout":4294967295,"prevout_spk":)" + ScriptJson(ActivityScript()) + "}");
    const JsonValue in_mempool = SpendActivityToJSON(ActivityScript(), 4200, tx, 0, tx->vin[0].prevout, nullptr);
    EXPECT_EQ(in_mempool.MemberKeys(), (std::vector<std::string>{"type", "amount", "spend_txid", "spend_vin", "prevout_txid",
                                                                 "prevout_vout", "prevout_spk"}));
    EXPECT_EQ(in_mempool["prevout_vout"].AsInt<int>(), 7);
}

} // namespace descriptor_activity_tests
