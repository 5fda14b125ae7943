// Transactions, scripts and a coins view for the relay policy tests.

#ifndef ORRINDEL_TEST_POLICY_POLICY_TEST_UTIL_H
#define ORRINDEL_TEST_POLICY_POLICY_TEST_UTIL_H

#include <coins.h>
#include <kernel/mempool_options.h>
#include <policy/policy.h>
#include <policy/settings.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace policy_test {

using Bytes = std::vector<unsigned char>;

inline CScript ScriptOf(const Bytes& b) { return CScript(std::span<const unsigned char>(b)); }
inline Bytes Filled(size_t n, unsigned char b) { return Bytes(n, b); }

inline CScript P2WPKH(unsigned char fill = 0x14) { return BuildScriptFrom(OP_0, Filled(20, fill)); }
inline CScript P2WSH(unsigned char fill = 0x20) { return BuildScriptFrom(OP_0, Filled(32, fill)); }
inline CScript Taproot() { return BuildScriptFrom(OP_1, Filled(32, 0x33)); }
inline CScript Anchor() { return ScriptOf({OP_1, 0x02, 0x4e, 0x73}); }
inline CScript P2SH(unsigned char fill = 0xa9) { return BuildScriptFrom(OP_HASH160, Filled(20, fill), OP_EQUAL); }
inline CScript P2PKH() { return BuildScriptFrom(OP_DUP, OP_HASH160, Filled(20, 0x76), OP_EQUALVERIFY, OP_CHECKSIG); }
/** The 36-byte ML-DSA single-key output; type 1 is ML-DSA-44, 2 ML-DSA-87. */
inline CScript ModernSig(int type = 1)
{
    CScript s = BuildScriptFrom(Filled(32, 0x5a));
    s.AppendOpcode(OP_1);
    s.AppendOpcode(CScript::EncodeOP_N(type));
    s.AppendOpcode(OP_CHECKMODERNSIG);
    return s;
}
/** OP_RETURN followed by one push, size bytes in all. */
inline CScript NullData(size_t size)
{
    CScript s = ScriptOf({OP_RETURN});
    if (size > 1) s.PushData(Filled(size - 2, 0xdd));
    return s;
}

/** The txid every test input spends from (outputs differ by index). */
inline Txid FundingTxid()
{
    return Txid::FromUint256(uint256{"7f1e5b3a9c2d4e6f8a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f"});
}

/** A transaction of one input and the given outputs. */
inline CMutableTransaction TxWithOutputs(std::vector<CTxOut> outputs)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(FundingTxid(), 0);
    mtx.vout = std::move(outputs);
    return mtx;
}

/** The relay settings and a coins view, restored for every test. */
class PolicyTest : public ::testing::Test
{
protected:
    static constexpr uint64_t FLOOR_CAP = 2400000;

    CCoinsView m_base;
    CCoinsViewCache m_view{&m_base};
    kernel::MemPoolOptions m_opts;
    IgnoreRejects m_ignore;
    std::string m_reason;
    uint32_t m_next_index{0};

    ~PolicyTest() override
    {
        g_max_script_size = DEFAULT_MAX_SCRIPT_SIZE;
        g_datacarrier_cost_weight = DEFAULT_DATACARRIER_COST_WEIGHT;
    }

    /** An unspent coin paying to script; returns its outpoint. */
    COutPoint Fund(const CScript& script, CAmount value = 100000)
    {
        const COutPoint outpoint{FundingTxid(), m_next_index++};
        m_view.InsertCoin(outpoint, Coin{CTxOut{value, script}, 1, false}, false);
        return outpoint;
    }

    /** A transaction spending one funded coin of spent_script with script_sig and witness, paying a P2WPKH output. */
    CTransaction Spend(const CScript& spent_script, const CScript& script_sig = {}, std::vector<Bytes> witness = {})
    {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(Fund(spent_script), script_sig);
        mtx.vin[0].scriptWitness.stack = std::move(witness);
        mtx.vout.emplace_back(50000, P2WPKH());
        return CTransaction(mtx);
    }

    /** IsStandardTransaction's reason, or "" when the transaction is standard. */
    std::string StandardReason(const CMutableTransaction& mtx, uint64_t cap = FLOOR_CAP)
    {
        m_reason.clear();
        if (IsStandardTransaction(CTransaction(mtx), m_opts, cap, m_reason, m_ignore)) {
            EXPECT_EQ(m_reason, "") << "a standard transaction left a reason";
            return "";
        }
        EXPECT_NE(m_reason, "");
        return m_reason;
    }

    std::string InputsReason(const CTransaction& tx)
    {
        m_reason.clear();
        return CheckInputsStandard(tx, m_view, m_opts, "bad-txns-input-", m_reason, m_ignore) ? "" : m_reason;
    }

    std::string WitnessReason(const CTransaction& tx)
    {
        m_reason.clear();
        return CheckWitnessStandard(tx, m_view, "bad-witness-", m_reason, m_ignore) ? "" : m_reason;
    }
};

} // namespace policy_test

#endif // ORRINDEL_TEST_POLICY_POLICY_TEST_UTIL_H
