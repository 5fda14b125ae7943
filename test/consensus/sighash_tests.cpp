/*
 * Checks signature digests by writing out the expected message byte by byte, hashing it, and
 * comparing the result with what the digest functions return. The fixture supplies a transaction
 * with two inputs and two outputs plus the outputs it spends. Tests serialize those fields with
 * the Put helpers, then hash with Sha for the legacy and version-0 forms or Tagged for the taproot
 * and unified forms. Where cached digests are involved, Prepare has to run first, and several
 * expected messages borrow its results, so they rest on the test that checks Prepare's own
 * layouts. The remaining tests cover refused hash types, missing data and which digest sets
 * Prepare fills.
 */
#include <script/sighash.h>

#include <crypto/sha256.h>
#include <hash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }
// Little-endian, lowest byte first: 0x11223344 is appended as 44 33 22 11.
void Put32(Bytes& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
// Signed amounts convert to uint64_t modulo 2^64, so an nValue of -1 comes out as eight 0xff
// bytes.
void Put64(Bytes& b, uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i))); }
void PutH(Bytes& b, const uint256& h) { Put(b, h.data(), 32); }
// The length is a single byte, which equals the compact-size encoding only for scripts shorter
// than 253 bytes. A longer test script would need the multi-byte form here, or the expected
// messages would be wrong.
void PutScript(Bytes& b, const CScript& s) { b.push_back(uint8_t(s.size())); Put(b, s.data(), s.size()); }

uint256 Sha(const Bytes& b)
{
    uint256 h;
    CSHA256().Write(b.data(), b.size()).Finalize(h.data());
    return h;
}
// Second pass over the 32 raw digest bytes, so Sha(Sha(bytes)) is the double SHA-256 used by the
// legacy and version-0 digests.
uint256 Sha(const uint256& h) { return Sha(Bytes(h.begin(), h.end())); }
// Tagged hash in the BIP340 form: SHA256(SHA256(tag) || SHA256(tag) || msg). strlen leaves the
// terminating zero out of the tag, and the doubled tag hash fills exactly one 64-byte SHA-256
// block.
uint256 Tagged(const char* tag, const Bytes& msg)
{
    const uint256 t = Sha(Bytes(tag, tag + std::strlen(tag)));
    Bytes pre;
    PutH(pre, t);
    PutH(pre, t);
    pre.insert(pre.end(), msg.begin(), msg.end());
    return Sha(pre);
}

// The two inputs and two outputs differ in each serialized field, so using the wrong index changes
// the digest. Input 0 spends index 3 with sequence 0xfffffffe and input 1 spends index 4 with
// sequence 0xfffffffd; the outputs pay 1000 and 2000, and the spent amounts are 50000 and 50001.
// SetUp runs before each test, so tests may change tx freely.
struct SighashTwoInTwoOut : ::testing::Test {
    CMutableTransaction tx;
    std::vector<CTxOut> spent;
    void SetUp() override
    {
        tx.version = 2;
        tx.nLockTime = 0x11223344;
        for (uint8_t i = 0; i < 2; ++i) {
            uint256 h;
            h.data()[0] = 0xa0 + i;
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(h), 3u + i}, CScript{}, 0xfffffffe - i);
            // A non-empty witness makes both inputs count as witness spends, which decides what
            // Prepare computes when it is not forced.
            tx.vin.back().scriptWitness.stack = {{1}};
            tx.vout.emplace_back(1000 * (i + 1), CScript(Bytes{0x00, 0x14, i, i}));
            // Only three bytes long, so although it starts like a taproot script it does not have
            // the 34-byte taproot shape. The classification test relies on that for input 1.
            spent.emplace_back(50000 + i, CScript(Bytes{0x51, 0x20, i}));
        }
    }
    // One output as it is hashed: eight bytes of value, then the length-prefixed script. SINGLE
    // hashes one such record, while ALL hashes the records joined in order with no count in front.
    Bytes OutputBytes(unsigned i) const
    {
        Bytes b;
        Put64(b, tx.vout[i].nValue);
        PutScript(b, tx.vout[i].scriptPubKey);
        return b;
    }
    Bytes AllPrevouts() const
    {
        Bytes b;
        // Each input adds 36 bytes, the 32-byte hash and then the 4-byte index, so the fixture
        // gives 72 bytes.
        for (const auto& in : tx.vin) { PutH(b, in.prevout.hash.ToUint256()); Put32(b, in.prevout.n); }
        return b;
    }
};

TEST_F(SighashTwoInTwoOut, PrepareFillsDigestsFromTheirLayouts)
{
    PrecomputedTransactionData p;
    // Prepare receives a copy because the fixture's spent vector is still read below to build the
    // expected amounts and scripts.
    p.Prepare(tx, std::vector<CTxOut>(spent), true);
    ASSERT_TRUE(p.m_taproot_ready && p.m_segwit_v0_ready && p.m_spent_outputs_ready);
    Bytes seq, outs, amounts, scripts;
    for (const auto& in : tx.vin) Put32(seq, in.nSequence);
    for (unsigned i = 0; i < 2; ++i) { Bytes o = OutputBytes(i); outs.insert(outs.end(), o.begin(), o.end()); }
    // Amounts and scripts go into separate buffers because they are committed to by two separate
    // digests.
    for (const auto& s : spent) { Put64(amounts, s.nValue); PutScript(scripts, s.scriptPubKey); }
    EXPECT_EQ(p.m_prevouts_sha256, Sha(AllPrevouts()));
    EXPECT_EQ(p.m_sequences_sha256, Sha(seq));
    EXPECT_EQ(p.m_outputs_sha256, Sha(outs));
    EXPECT_EQ(p.m_spent_amounts_sha256, Sha(amounts));
    EXPECT_EQ(p.m_spent_scripts_sha256, Sha(scripts));
    // The sha256d fields are one more SHA-256 over the stored single digest, so the transaction
    // data need not be serialized twice.
    EXPECT_EQ(p.m_prevouts_sha256d, Sha(p.m_prevouts_sha256));
    // With no inputs the hash is that of an empty message, which shows that no input count is
    // included.
    EXPECT_EQ(HashAllPrevouts(CMutableTransaction{}), Sha(Bytes{}));
}

TEST_F(SighashTwoInTwoOut, PrepareWithoutForceSkipsWitnesslessTransactions)
{
    // Without witnesses and without force there is nothing a segwit or taproot digest would be
    // needed for, so both ready flags must stay false.
    for (auto& in : tx.vin) in.scriptWitness.SetNull();
    PrecomputedTransactionData p;
    p.Prepare(tx, {}, false);
    EXPECT_FALSE(p.m_taproot_ready);
    EXPECT_FALSE(p.m_segwit_v0_ready);
    p.Prepare(tx, std::vector<CTxOut>(spent), false); // allowed: no spent outputs were supplied before
    EXPECT_TRUE(p.m_spent_outputs_ready);
}

// Rebuilds the BIP143 message for input 1. The expected message borrows p's double hashes, so the
// call with a null cache, which has to compute them itself, also cross-checks those cached values.
TEST_F(SighashTwoInTwoOut, WitnessV0DigestMatchesLayoutWithAndWithoutCache)
{
    PrecomputedTransactionData p;
    p.Prepare(tx, std::vector<CTxOut>(spent), true);
    const CScript code(Bytes{0x76, 0xa9});
    for (int32_t ht : {0x01, 0x02, 0x03, 0x81, 0x83}) {
        SCOPED_TRACE(ht);
        // The low five bits select the output rule and 0x80 is the ANYONECANPAY flag: 0x83 gives
        // base 3 (SINGLE) with acp true.
        const int base = ht & 0x1f;
        const bool acp = ht & 0x80;
        Bytes m;
        Put32(m, tx.version);
        PutH(m, acp ? uint256{} : p.m_prevouts_sha256d);
        // Other inputs' sequences are committed to only by ALL without ANYONECANPAY; otherwise 32
        // zero bytes hold the place, so the message keeps its length.
        PutH(m, (acp || base != 1) ? uint256{} : p.m_sequences_sha256d);
        PutH(m, tx.vin[1].prevout.hash.ToUint256());
        Put32(m, tx.vin[1].prevout.n);
        PutScript(m, code);
        // The amount is the one passed by the caller. 777 differs from the 50001 in spent[1], so a
        // digest that took the amount from the cache would not match.
        Put64(m, 777);
        Put32(m, tx.vin[1].nSequence);
        // ALL commits to the joined outputs, SINGLE to the double hash of the output at the
        // input's own index, and NONE to zeros.
        PutH(m, base == 1 ? p.m_outputs_sha256d : base == 3 ? Sha(Sha(OutputBytes(1))) : uint256{});
        Put32(m, tx.nLockTime);
        Put32(m, uint32_t(ht));
        const uint256 expect = Sha(Sha(m));
        EXPECT_EQ(SignatureHashFor(code, tx, 1, ht, 777, SigVersion::WITNESS_V0, &p), expect);
        EXPECT_EQ(SignatureHashFor(code, tx, 1, ht, 777, SigVersion::WITNESS_V0, nullptr), expect);
    }
}

TEST_F(SighashTwoInTwoOut, LegacyDigestQuirks)
{
    // A third input at index 2 has no output at the same index, which is the case the legacy
    // SINGLE rule answers with the constant 1 instead of a hash. The constant has its low byte
    // first, so only data()[0] is set.
    tx.vin.emplace_back(COutPoint{Txid{}, 9});
    uint256 one;
    one.data()[0] = 1;
    EXPECT_EQ(SignatureHashFor(CScript{}, tx, 2, SIGHASH_SINGLE, 0, SigVersion::BASE, nullptr), one);
    // Witness v0 has no such quirk: outputs value zero, digest computed normally.
    EXPECT_NE(SignatureHashFor(CScript{}, tx, 2, SIGHASH_SINGLE, 0, SigVersion::WITNESS_V0, nullptr), one);

    // A real separator is removed; a 0xab byte inside a push stays.
    const CScript with_sep(Bytes{0x51, 0xab, 0x01, 0xab, 0x52});
    // Walking with_sep: 0x51 is kept, 0xab is a separator and is dropped, 0x01 pushes the next
    // byte so that 0xab is data and stays, then 0x52. Five bytes become four, and the length
    // written into the message is 4 as well.
    const CScript without(Bytes{0x51, 0x01, 0xab, 0x52});
    CMutableTransaction a = tx;
    // With a single input the expected message needs no entries for other inputs.
    a.vin.resize(1);
    Bytes m;
    Put32(m, a.version);
    m.push_back(1);
    PutH(m, a.vin[0].prevout.hash.ToUint256());
    Put32(m, a.vin[0].prevout.n);
    PutScript(m, without);
    Put32(m, a.vin[0].nSequence);
    m.push_back(0); // NONE: no outputs
    Put32(m, a.nLockTime);
    // The hash type closes the legacy message as four bytes, although a signature carries it as
    // one.
    Put32(m, SIGHASH_NONE);
    EXPECT_EQ(SignatureHashFor(with_sep, a, 0, SIGHASH_NONE, 0, SigVersion::BASE, nullptr), Sha(Sha(m)));
    // A script that never had the separator must give the same digest, since removal happens
    // before hashing.
    EXPECT_EQ(SignatureHashFor(without, a, 0, SIGHASH_NONE, 0, SigVersion::BASE, nullptr), Sha(Sha(m)));
}

// Rebuilds the BIP341 key-path message for input 1 under the default type, SINGLE, and NONE with
// ANYONECANPAY. Unlike version 0, unused parts are left out rather than zeroed, so the message
// length varies with the hash type.
TEST_F(SighashTwoInTwoOut, TaprootDigestMatchesLayout)
{
    PrecomputedTransactionData p;
    p.Prepare(tx, std::vector<CTxOut>(spent), true);
    for (uint8_t ht : {uint8_t{0x00}, uint8_t{0x03}, uint8_t{0x82}}) {
        SCOPED_TRACE(int(ht));
        ScriptExecData ed;
        ed.m_annex_init = true;
        // The leading zero is the BIP341 epoch byte; the hash type follows as a single byte.
        Bytes m{0x00, ht};
        Put32(m, tx.version);
        Put32(m, tx.nLockTime);
        // Type 0x00 selects outputs as ALL does, but the byte hashed above stays 0x00, so its
        // digest differs from that of 0x01.
        const uint8_t out_type = ht == 0 ? 1 : ht & 3;
        if (!(ht & 0x80)) {
            PutH(m, p.m_prevouts_sha256); PutH(m, p.m_spent_amounts_sha256);
            PutH(m, p.m_spent_scripts_sha256); PutH(m, p.m_sequences_sha256);
        }
        if (out_type == 1) PutH(m, p.m_outputs_sha256);
        // The spend type is twice the extension flag plus the annex bit. A key-path spend without
        // an annex gives 0.
        m.push_back(0x00);
        // ANYONECANPAY describes the signed input in full, since no digest over the inputs was
        // written. Otherwise the input's index is enough, because the four digests above already
        // cover its details.
        if (ht & 0x80) {
            PutH(m, tx.vin[1].prevout.hash.ToUint256()); Put32(m, tx.vin[1].prevout.n);
            Put64(m, spent[1].nValue); PutScript(m, spent[1].scriptPubKey); Put32(m, tx.vin[1].nSequence);
        } else {
            Put32(m, 1);
        }
        // Taproot hashes the single output once, where version 0 hashes it twice, and places it
        // after the input data.
        if (out_type == 3) PutH(m, Sha(OutputBytes(1)));
        uint256 got;
        ASSERT_TRUE(TaprootSignatureHash(got, ed, tx, 1, ht, SigVersion::TAPROOT, p, MissingDataBehavior::Fail));
        EXPECT_EQ(got, Tagged("TapSighash", m));
    }
    ScriptExecData ed;
    ed.m_annex_init = true;
    uint256 got;
    // Taproot accepts only 0x00 to 0x03 and 0x81 to 0x83. 0x21 is refused too, although
    // UnifiedSignatureHash takes it for the same signature version.
    EXPECT_FALSE(TaprootSignatureHash(got, ed, tx, 0, 0x04, SigVersion::TAPROOT, p, MissingDataBehavior::Fail));
    EXPECT_FALSE(TaprootSignatureHash(got, ed, tx, 0, 0x21, SigVersion::TAPROOT, p, MissingDataBehavior::Fail));
}

TEST_F(SighashTwoInTwoOut, UnifiedDigestOfModernSpendIs177ByteMessage)
{
    PrecomputedTransactionData p;
    p.Prepare(tx, std::vector<CTxOut>(spent), true);
    Bytes m{0x00, 0x21};
    Put32(m, tx.version);
    Put32(m, tx.nLockTime);
    m.push_back(0x00);
    PutH(m, p.m_prevouts_sha256); PutH(m, p.m_spent_amounts_sha256);
    PutH(m, p.m_spent_scripts_sha256); PutH(m, p.m_sequences_sha256);
    PutH(m, p.m_outputs_sha256);
    m.push_back(0x01);
    Put32(m, 1);
    m.push_back(0x00);
    // 177 = 2 + 4 + 4 + 1 + 5 * 32 + 1 + 4 + 1. The closing byte is the length of the empty script
    // code, so a non-empty script code makes the message longer.
    ASSERT_EQ(m.size(), 177u);
    uint256 got;
    ASSERT_TRUE(UnifiedSignatureHash(got, CScript{}, tx, 1, 0x21, SigVersion::WITNESS_V0, p, nullptr,
                                     MissingDataBehavior::Fail));
    EXPECT_EQ(got, Tagged("UnifiedSighash", m));
}

// The type must carry bit 0x20, which is why 0x01 fails for both versions. Taproot is strict about
// the other bits, while BASE and WITNESS_V0 tolerate unusual ones such as 0x40 or a base of 4.
// 0x123 has the low byte 0x23, which taproot accepts, so its refusal shows that bits above the
// byte are checked and not cut off.
TEST_F(SighashTwoInTwoOut, UnifiedDigestAcceptanceRules)
{
    PrecomputedTransactionData p;
    p.Prepare(tx, std::vector<CTxOut>(spent), true);
    ScriptExecData ed;
    ed.m_annex_init = true;
    struct Case { int32_t ht; SigVersion sv; bool ok; };
    for (const Case& c : {Case{0x01, SigVersion::WITNESS_V0, false}, Case{0x01, SigVersion::TAPROOT, false},
                          Case{0x61, SigVersion::TAPROOT, false}, Case{0x61, SigVersion::WITNESS_V0, true},
                          Case{0x24, SigVersion::TAPROOT, false}, Case{0x24, SigVersion::BASE, true},
                          Case{0x123, SigVersion::TAPROOT, false}, Case{0xa3, SigVersion::TAPROOT, true}}) {
        SCOPED_TRACE(c.ht);
        uint256 got;
        EXPECT_EQ(UnifiedSignatureHash(got, CScript{}, tx, 0, c.ht, c.sv, p, &ed, MissingDataBehavior::Fail), c.ok);
    }
    // 0x61 under WITNESS_V0 behaves as ALL with bit 0x40 only in the hashed byte.
    uint256 a, b;
    ASSERT_TRUE(UnifiedSignatureHash(a, CScript{}, tx, 0, 0x61, SigVersion::WITNESS_V0, p, nullptr, MissingDataBehavior::Fail));
    ASSERT_TRUE(UnifiedSignatureHash(b, CScript{}, tx, 0, 0x21, SigVersion::WITNESS_V0, p, nullptr, MissingDataBehavior::Fail));
    // The ignored bit must still change the digest; otherwise a signature made for one type byte
    // would also verify under the other.
    EXPECT_NE(a, b);

    // Missing data fails under Fail: no spent outputs (even for BASE), no tapleaf data for tapscript.
    PrecomputedTransactionData bare;
    bare.Prepare(tx, {}, true);
    uint256 got;
    // The legacy digest needs no spent outputs, but the unified message commits to all spent
    // amounts and scripts, so BASE depends on them here.
    EXPECT_FALSE(UnifiedSignatureHash(got, CScript{}, tx, 0, 0x21, SigVersion::BASE, bare, nullptr, MissingDataBehavior::Fail));
    // ed has its annex state set but no tapleaf hash, so the same object that is enough for
    // TAPROOT is not enough for TAPSCRIPT.
    EXPECT_FALSE(UnifiedSignatureHash(got, CScript{}, tx, 0, 0x21, SigVersion::TAPSCRIPT, p, &ed, MissingDataBehavior::Fail));
    // Taproot versions need execution data for the annex; WITNESS_V0 succeeded above with a null
    // pointer.
    EXPECT_FALSE(UnifiedSignatureHash(got, CScript{}, tx, 0, 0x21, SigVersion::TAPROOT, p, nullptr, MissingDataBehavior::Fail));
}

TEST_F(SighashTwoInTwoOut, LegacyDigestMatchesLayout)
{
    tx.vin.emplace_back(COutPoint{Txid{}, 9}, CScript{}, 0x01020304);
    const CScript code(Bytes{0x76, 0xa9, 0xab, 0x87});
    const CScript code_clean(Bytes{0x76, 0xa9, 0x87});
    // 0x04 and 0x41 have bases 4 and 1, and both select outputs as ALL does. The full value is
    // still hashed at the end, so each gives its own digest.
    for (int32_t ht : {0x01, 0x02, 0x03, 0x81, 0x82, 0x83, 0x04, 0x41}) {
        SCOPED_TRACE(ht);
        const int base = ht & 0x1f;
        const bool acp = ht & 0x80;
        // The SINGLE branch below writes exactly one blank output, so this layout holds only for
        // input index 1.
        const unsigned n_in = 1;
        Bytes m;
        Put32(m, tx.version);
        // ANYONECANPAY reduces the inputs to the signed one, and the count must say 1 instead of
        // 3.
        m.push_back(acp ? 1 : uint8_t(tx.vin.size()));
        for (unsigned i = 0; i < tx.vin.size(); ++i) {
            if (acp && i != n_in) continue;
            PutH(m, tx.vin[i].prevout.hash.ToUint256());
            Put32(m, tx.vin[i].prevout.n);
            // Only the signed input carries the script code; the others are written with an empty
            // script.
            if (i == n_in) PutScript(m, code_clean); else m.push_back(0x00);
            // NONE and SINGLE zero the sequences of the other inputs, so those can change without
            // invalidating the signature. The signed input keeps its own.
            Put32(m, (i != n_in && (base == 2 || base == 3)) ? 0u : tx.vin[i].nSequence);
        }
        if (base == 2) {
            m.push_back(0);
        } else if (base == 3) {
            // SINGLE cuts the output list just after the signed index. For input 1 that means two
            // outputs: a blank one with value -1 and an empty script, then the real output 1.
            m.push_back(uint8_t(n_in + 1));
            Put64(m, uint64_t(int64_t{-1}));
            m.push_back(0x00);
            const Bytes o = OutputBytes(n_in);
            m.insert(m.end(), o.begin(), o.end());
        } else {
            m.push_back(uint8_t(tx.vout.size()));
            for (unsigned i = 0; i < tx.vout.size(); ++i) { const Bytes o = OutputBytes(i); m.insert(m.end(), o.begin(), o.end()); }
        }
        Put32(m, tx.nLockTime);
        Put32(m, uint32_t(ht));
        EXPECT_EQ(SignatureHashFor(code, tx, n_in, ht, 0, SigVersion::BASE, nullptr), Sha(Sha(m)));
    }
}

// When the script code ends inside a push, the declared length and the bytes that follow it can
// disagree. The length counts the script without its separators, while the bytes stop where
// parsing stops. In {0x4c, 0x03, 0xab} the 0xab lies in the push data, so it is not treated as a
// separator and the length stays 3, with two bytes written.
TEST_F(SighashTwoInTwoOut, LegacyDigestCutsMalformedScriptCode)
{
    tx.vin.resize(1);
    struct Case { Bytes code; uint8_t length; Bytes written; };
    const Case cases[] = {
        // A push that promises 5 bytes but has 1: the run ends after its opcode; the length counts every byte.
        {{0x51, 0x05, 0x01}, 3, {0x51, 0x05}},
        // PUSHDATA1 without its length byte after a separator.
        {{0x51, 0xab, 0x4c}, 2, {0x51, 0x4c}},
        // PUSHDATA2 with one of its two length bytes: neither length byte is read.
        {{0xab, 0x4d, 0x01}, 2, {0x4d}},
        // PUSHDATA1 whose data runs short: the length byte was read.
        {{0x4c, 0x03, 0xab}, 3, {0x4c, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.code));
        Bytes m;
        Put32(m, tx.version);
        m.push_back(1);
        PutH(m, tx.vin[0].prevout.hash.ToUint256());
        Put32(m, tx.vin[0].prevout.n);
        // PutScript cannot be used here because it would take the length from the bytes written.
        m.push_back(c.length);
        m.insert(m.end(), c.written.begin(), c.written.end());
        Put32(m, tx.vin[0].nSequence);
        m.push_back(0);
        Put32(m, tx.nLockTime);
        Put32(m, SIGHASH_NONE);
        EXPECT_EQ(SignatureHashFor(CScript(c.code), tx, 0, SIGHASH_NONE, 0, SigVersion::BASE, nullptr), Sha(Sha(m)));
    }
}

TEST_F(SighashTwoInTwoOut, PrepareWithoutForceClassifiesWitnessInputs)
{
    // The taproot shape is 0x51, 0x20 and 32 program bytes, 34 bytes in total.
    CScript p2tr(Bytes(34, 0x00));
    p2tr[0] = 0x51;
    p2tr[1] = 0x20;
    // spent0 replaces the script spent by input 0, while input 1 keeps the fixture's three-byte
    // script. The witness flags say which inputs keep a witness; v0 and taproot are the expected
    // ready flags.
    struct Case { bool supply; CScript spent0; bool witness0; bool witness1; bool v0; bool taproot; };
    const Case cases[] = {
        {true, p2tr, true, false, false, true},       // only a taproot-shaped witness spend
        {true, p2tr, true, true, true, true},         // input 1 spends a non-taproot script
        {false, p2tr, true, false, true, false},      // no spent outputs: every witness input counts as v0
        {true, CScript(Bytes(33, 0x51)), true, false, true, false}, // 33 bytes is not taproot-shaped
        {true, p2tr, false, false, false, false},     // no witnesses: nothing is needed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.supply << c.witness0 << c.witness1 << c.spent0.size());
        CMutableTransaction t = tx;
        if (!c.witness0) t.vin[0].scriptWitness.SetNull();
        if (!c.witness1) t.vin[1].scriptWitness.SetNull();
        std::vector<CTxOut> outs = spent;
        outs[0].scriptPubKey = c.spent0;
        PrecomputedTransactionData p;
        p.Prepare(t, c.supply ? std::move(outs) : std::vector<CTxOut>{}, false);
        EXPECT_EQ(p.m_segwit_v0_ready, c.v0);
        EXPECT_EQ(p.m_taproot_ready, c.taproot);
        // Spent outputs are marked ready whenever they are supplied, even when no input has a
        // witness.
        EXPECT_EQ(p.m_spent_outputs_ready, c.supply);
        // The single SHA-256 of the prevouts serves both digest sets, so it must be filled if
        // either is ready and left unfilled if neither is.
        EXPECT_EQ(p.m_prevouts_sha256 == HashAllPrevouts(t), c.v0 || c.taproot);
    }
}

// The scope of the script checks under the unified rule leaves the double-SHA-256 set out unless a witness input
// spends a script that can run a version-0 program; every digest, of every input and kind, is the one the full set
// gives.
TEST_F(SighashTwoInTwoOut, UnifiedScopeComputesTheV0SetOnlyForVersionZeroSpendsWithTheSameDigests)
{
    // The scripts below need only the right length and marker bytes to be classified; 0x07 is
    // plain filler.
    CScript p2tr(Bytes(34, 0x07));
    p2tr[0] = 0x51;
    p2tr[1] = 0x20;
    CScript p2wpkh(Bytes(22, 0x07));
    p2wpkh[0] = 0x00;
    p2wpkh[1] = 0x14;
    CScript p2wsh(Bytes(34, 0x07));
    p2wsh[0] = 0x00;
    p2wsh[1] = 0x20;
    CScript p2sh(Bytes(23, 0x07));
    p2sh[0] = 0xa9; // OP_HASH160 <20 bytes> OP_EQUAL
    p2sh[1] = 0x14;
    p2sh[22] = 0x87;
    CScript modern(Bytes(36, 0x07)); // the single-key ML-DSA layout
    modern[0] = 0x20;
    modern[33] = 0x51;
    modern[34] = 0x51;
    modern[35] = 0xbb; // OP_CHECKMODERNSIG
    // spent1 is the script spent by input 1 and witness1 says whether that input keeps its
    // witness. Input 0 is a taproot spend with a witness in each case, so the expected v0 flag
    // depends on input 1 or on the spent outputs being absent.
    struct Case { const char* name; CScript spent1; bool witness1; bool supply; bool v0; };
    const Case cases[] = {
        {"ML-DSA beside taproot", modern, true, true, false},
        {"bare script", CScript(Bytes{0x51}), true, true, false},
        {"P2WPKH", p2wpkh, true, true, true},
        {"P2WSH", p2wsh, true, true, true},
        {"P2SH, which may wrap a v0 program", p2sh, true, true, true},
        {"P2WPKH without a witness (a legacy spend)", p2wpkh, false, true, false},
        {"no spent outputs", modern, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction t = tx;
        if (!c.witness1) t.vin[1].scriptWitness.SetNull();
        std::vector<CTxOut> outs = spent;
        outs[0].scriptPubKey = p2tr;
        outs[1].scriptPubKey = c.spent1;
        PrecomputedTransactionData scoped, all;
        // Both scopes get their own copy of the same outputs, so a difference in the results can
        // come only from the scope.
        scoped.Prepare(t, c.supply ? std::vector<CTxOut>(outs) : std::vector<CTxOut>{}, DigestScope::Unified);
        all.Prepare(t, c.supply ? std::vector<CTxOut>(outs) : std::vector<CTxOut>{}, DigestScope::All);
        EXPECT_EQ(scoped.m_segwit_v0_ready, c.v0);
        EXPECT_EQ(scoped.m_taproot_ready, c.supply);
        for (unsigned in = 0; in < 2; ++in) {
            for (const int32_t ht : {int32_t{SIGHASH_ALL}, int32_t{SIGHASH_NONE}, int32_t{SIGHASH_SINGLE},
                                     int32_t{SIGHASH_ALL | SIGHASH_ANYONECANPAY}}) {
                SCOPED_TRACE(testing::Message() << "input " << in << " hash type " << ht);
                // When scoped lacks the version-0 set, this digest must be computed from the
                // transaction; reading the unfilled fields would make the two sides differ.
                EXPECT_EQ(SignatureHashFor(c.spent1, t, in, ht, 777, SigVersion::WITNESS_V0, &scoped),
                          SignatureHashFor(c.spent1, t, in, ht, 777, SigVersion::WITNESS_V0, &all));
                uint256 a, b;
                const bool ok_a{UnifiedSignatureHash(a, c.spent1, t, in, ht | SIGHASH_UNIFIED, SigVersion::WITNESS_V0,
                                                     scoped, nullptr, MissingDataBehavior::Fail)};
                const bool ok_b{UnifiedSignatureHash(b, c.spent1, t, in, ht | SIGHASH_UNIFIED, SigVersion::WITNESS_V0,
                                                     all, nullptr, MissingDataBehavior::Fail)};
                // Unified digests need the spent outputs, so the case without them must fail in
                // both scopes, and a and b must still agree.
                EXPECT_EQ(ok_a, c.supply);
                EXPECT_EQ(ok_a, ok_b);
                EXPECT_EQ(a, b);
            }
        }
    }
}

// Rebuilds the script-path message for input 0. After the fields shared with the key path come the
// annex hash, the SINGLE output hash if there is one, and the BIP342 extension.
TEST_F(SighashTwoInTwoOut, TapscriptDigestWithAnnexMatchesLayout)
{
    PrecomputedTransactionData p;
    p.Prepare(tx, std::vector<CTxOut>(spent), true);
    for (uint8_t ht : {uint8_t{0x01}, uint8_t{0x83}}) {
        SCOPED_TRACE(int(ht));
        ScriptExecData ed;
        ed.m_annex_init = true;
        ed.m_annex_present = true;
        ed.m_annex_hash.data()[5] = 0x55;
        ed.m_tapleaf_hash_init = true;
        ed.m_tapleaf_hash.data()[0] = 0x77;
        ed.m_codeseparator_pos_init = true;
        ed.m_codeseparator_pos = 0x0a0b0c0d;
        Bytes m{0x00, ht};
        Put32(m, tx.version);
        Put32(m, tx.nLockTime);
        if (!(ht & 0x80)) {
            PutH(m, p.m_prevouts_sha256); PutH(m, p.m_spent_amounts_sha256);
            PutH(m, p.m_spent_scripts_sha256); PutH(m, p.m_sequences_sha256);
            PutH(m, p.m_outputs_sha256);
        }
        // Extension flag 1 for tapscript gives 2, and the annex bit adds 1.
        m.push_back(0x03);
        if (ht & 0x80) {
            PutH(m, tx.vin[0].prevout.hash.ToUint256()); Put32(m, tx.vin[0].prevout.n);
            Put64(m, spent[0].nValue); PutScript(m, spent[0].scriptPubKey); Put32(m, tx.vin[0].nSequence);
        } else {
            Put32(m, 0);
        }
        PutH(m, ed.m_annex_hash);
        // 0x83 is the only ANYONECANPAY type in this loop and is also SINGLE, so testing 0x80 is
        // enough here. A type such as 0x81 would need a separate check.
        if (ht & 0x80) PutH(m, Sha(OutputBytes(0)));
        PutH(m, ed.m_tapleaf_hash);
        // The key version byte, 0, sits between the leaf hash and the code separator position.
        m.push_back(0x00);
        Put32(m, ed.m_codeseparator_pos);
        uint256 got;
        ASSERT_TRUE(TaprootSignatureHash(got, ed, tx, 0, ht, SigVersion::TAPSCRIPT, p, MissingDataBehavior::Fail));
        EXPECT_EQ(got, Tagged("TapSighash", m));
        // A SINGLE digest leaves its output hash in ed, so ed is built anew in each pass to keep
        // this check independent of earlier ones.
        EXPECT_EQ(ed.m_single_output_hash.has_value(), (ht & 3) == 3);
    }
}

TEST_F(SighashTwoInTwoOut, TaprootDigestFailures)
{
    tx.vin.emplace_back(COutPoint{Txid{}, 9});
    ScriptExecData ed;
    ed.m_annex_init = true;
    uint256 got;
    // SINGLE without a matching output fails; ALL at the same index does not.
    PrecomputedTransactionData p3;
    std::vector<CTxOut> spent3 = spent;
    // The third input gets a spent output of its own, so the failure below comes from the missing
    // output 2 and not from missing spent data.
    spent3.emplace_back(1, CScript{});
    p3.Prepare(tx, std::move(spent3), true);
    EXPECT_FALSE(TaprootSignatureHash(got, ed, tx, 2, 0x03, SigVersion::TAPROOT, p3, MissingDataBehavior::Fail));
    EXPECT_TRUE(TaprootSignatureHash(got, ed, tx, 2, 0x01, SigVersion::TAPROOT, p3, MissingDataBehavior::Fail));
    // Missing spent outputs under Fail.
    PrecomputedTransactionData bare;
    bare.Prepare(tx, {}, true);
    EXPECT_FALSE(TaprootSignatureHash(got, ed, tx, 0, 0x01, SigVersion::TAPROOT, bare, MissingDataBehavior::Fail));
}

TEST_F(SighashTwoInTwoOut, UnifiedDigestLayoutsAcrossVersions)
{
    PrecomputedTransactionData p;
    p.Prepare(tx, std::vector<CTxOut>(spent), true);
    ScriptExecData ed;
    ed.m_annex_init = true;
    ed.m_annex_present = true;
    ed.m_annex_hash.data()[1] = 0x42;
    ed.m_tapleaf_hash_init = true;
    ed.m_tapleaf_hash.data()[2] = 0x99;
    ed.m_codeseparator_pos_init = true;
    ed.m_codeseparator_pos = 7;
    // Holds a separator so the test can tell whether the unified form removes it.
    const CScript code(Bytes{0x51, 0xab, 0x52});
    struct Case { int32_t ht; SigVersion sv; };
    const Case cases[] = {
        {0x21, SigVersion::BASE},      {0xa3, SigVersion::BASE},      {0x22, SigVersion::WITNESS_V0},
        {0x3f, SigVersion::WITNESS_V0}, {0xa2, SigVersion::TAPROOT},   {0x23, SigVersion::TAPROOT},
        {0x21, SigVersion::TAPSCRIPT}, {0xa3, SigVersion::TAPSCRIPT},
    };
    // Builds the message for each pair of type and version. 0x3f has base 0x1f, which is neither
    // NONE nor SINGLE, so it commits to all outputs; 0xa3 combines SINGLE, the 0x20 bit and
    // ANYONECANPAY.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ht << " " << int(c.sv));
        const unsigned n_in = 1;
        const int base = c.ht & 0x1f;
        const bool acp = c.ht & 0x80;
        const bool taproot = c.sv == SigVersion::TAPROOT || c.sv == SigVersion::TAPSCRIPT;
        Bytes m{0x00, uint8_t(c.ht)};
        Put32(m, tx.version);
        Put32(m, tx.nLockTime);
        m.push_back(0x00);
        if (!acp) {
            PutH(m, p.m_prevouts_sha256); PutH(m, p.m_spent_amounts_sha256);
            PutH(m, p.m_spent_scripts_sha256); PutH(m, p.m_sequences_sha256);
        }
        if (base != 2 && base != 3) PutH(m, p.m_outputs_sha256);
        // Hashing the signature version keeps digests of otherwise equal messages apart between
        // versions.
        m.push_back(uint8_t(c.sv));
        if (acp) {
            PutH(m, tx.vin[n_in].prevout.hash.ToUint256()); Put32(m, tx.vin[n_in].prevout.n);
            Put64(m, spent[n_in].nValue); PutScript(m, spent[n_in].scriptPubKey); Put32(m, tx.vin[n_in].nSequence);
        } else {
            Put32(m, n_in);
        }
        if (!taproot) {
            // The script code is written whole: 51 ab 52 keeps its separator and has length 3,
            // unlike in the legacy digest.
            PutScript(m, code);
        } else {
            // An annex presence byte comes first and the hash follows it. BASE and WITNESS_V0 have
            // the script code in this position instead.
            m.push_back(0x01);
            PutH(m, ed.m_annex_hash);
        }
        if (base == 3) PutH(m, Sha(OutputBytes(n_in)));
        if (c.sv == SigVersion::TAPSCRIPT) {
            PutH(m, ed.m_tapleaf_hash);
            m.push_back(0x00);
            Put32(m, ed.m_codeseparator_pos);
        }
        uint256 got;
        ASSERT_TRUE(UnifiedSignatureHash(got, code, tx, n_in, c.ht, c.sv, p, taproot ? &ed : nullptr,
                                         MissingDataBehavior::Fail));
        EXPECT_EQ(got, Tagged("UnifiedSighash", m));
    }
    // SINGLE without a matching output fails, with or without execution data.
    tx.vin.emplace_back(COutPoint{Txid{}, 9});
    std::vector<CTxOut> spent3 = spent;
    spent3.emplace_back(1, CScript{});
    PrecomputedTransactionData p3;
    p3.Prepare(tx, std::move(spent3), true);
    uint256 got;
    EXPECT_FALSE(UnifiedSignatureHash(got, CScript{}, tx, 2, 0x23, SigVersion::WITNESS_V0, p3, nullptr, MissingDataBehavior::Fail));
    EXPECT_FALSE(UnifiedSignatureHash(got, CScript{}, tx, 2, 0x23, SigVersion::TAPROOT, p3, &ed, MissingDataBehavior::Fail));
}

// Under Abort, missing data ends the process instead of returning false. EXPECT_DEATH runs each
// call in a child process and matches its error output, so the second check still runs. The value
// 7 covers a behavior that is none of the known ones.
TEST(SighashDeathTest, MissingDataUnderAbortStops)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{Txid{}, 0});
    PrecomputedTransactionData p;
    p.Prepare(tx, {}, true);
    uint256 got;
    EXPECT_DEATH(UnifiedSignatureHash(got, CScript{}, tx, 0, 0x21, SigVersion::BASE, p, nullptr, MissingDataBehavior::Abort),
                 "Missing data");
    EXPECT_DEATH(UnifiedSignatureHash(got, CScript{}, tx, 0, 0x21, SigVersion::BASE, p, nullptr, MissingDataBehavior{7}),
                 "Unknown MissingDataBehavior value");
}

} // namespace
