/*
 * Turns a transaction and a hash type into the digest a signature signs, for legacy, witness-v0,
 * taproot and unified checks. PrecomputedTransactionData comes first: it stores the spent outputs,
 * hashes the per-transaction parts and raises a ready flag for each set. SignatureHashFor
 * recomputes what is not ready, while TaprootSignatureHash and UnifiedSignatureHash have no other
 * source for the spent outputs and turn to HandleMissingData. Single SHA-256 is the base form, and
 * the witness-v0 double form is one more hash of it. The order of writes into each HashWriter is
 * the signed message, so moving one changes the digest.
 */
#include <script/sighash.h>

#include <hash.h>
#include <serialize.h>

#include <cassert>

namespace {

// Primed once during static initialisation and copied for every digest, so no digest hashes its tag.
const HashWriter HASHER_TAPSIGHASH{MakeTaggedHashWriter("TapSighash")};
// A separate tag gives a different starting state, so equal message bytes do not produce the
// taproot digest.
const HashWriter HASHER_UNIFIEDSIGHASH{MakeTaggedHashWriter("UnifiedSighash")};

// Hashing a finished single SHA-256 once more gives the double SHA-256 of the original bytes, so
// the witness-v0 set needs no second pass over the transaction.
uint256 Sha256Of(const uint256& h)
{
    uint256 out;
    CSHA256().Write(h.data(), 32).Finalize(out.data());
    return out;
}

// Single hash, as the taproot and unified digests use it; the witness-v0 digest double-hashes its
// one output itself.
uint256 HashOneOutput(const CTxOut& out)
{
    HashWriter ss{};
    ss << out;
    return ss.GetSHA256();
}

// The push byte at index 1 is not tested. The answer only picks which digests to precompute, and
// SignatureHashFor recomputes a witness-v0 digest that was left out.
bool IsPayToTaprootShape(const CScript& script) { return script.size() == 34 && script[0] == 0x51; }

/** The spent script can lead to a version-0 witness program's execution: it is one (OP_0 and one direct push ending
 *  the script, 4 to 42 bytes), or a P2SH script, whose redeem script may be one. */
bool CanRunVersionZeroProgram(const CScript& script)
{
    // The size test comes first so that script[0] and script[1] exist. A 22-byte key-hash program
    // has a push byte of 20, and 20 + 2 = 22 matches; a push that ends before the script does is
    // refused.
    const size_t size{script.size()};
    if (size >= 4 && size <= 42 && script[0] == OP_0 && size_t(script[1]) + 2 == size) return true;
    return script.IsP2SHPattern();
}

/**
 * Writes the script code as the legacy digest sees it: every OP_CODESEPARATOR operation removed (a 0xab byte
 * inside a push stays). The length prefix counts every byte but the separators; the bytes themselves end where
 * parsing stops, so a malformed tail is cut exactly as signers have always hashed it.
 */
template <class S>
void WriteScriptCodeWithoutSeparators(S& s, const CScript& script_code)
{
    // Two passes, because the length goes out before the bytes. For 51 ab 52 the first pass finds
    // one separator and the length written is 2; the second writes 51 on reaching ab, restarts the
    // run after it, and the final write adds 52.
    auto it = script_code.begin();
    opcodetype op;
    unsigned int separators = 0;
    while (ReadScriptOp(it, script_code.end(), op, nullptr)) {
        if (op == OP_CODESEPARATOR) ++separators;
    }
    WriteCompactSize(s, script_code.size() - separators);
    auto run_begin = script_code.begin();
    it = script_code.begin();
    while (ReadScriptOp(it, script_code.end(), op, nullptr)) {
        if (op == OP_CODESEPARATOR) {
            // The iterator already stands past the separator, so the run ends at it - 1. Two
            // separators in a row give an empty write.
            s.write(std::as_bytes(std::span{&*run_begin, size_t(it - 1 - run_begin)}));
            run_begin = it;
        }
    }
    // it is where parsing stopped: the end, or just past the part of a malformed operation that could be read.
    if (it != run_begin) s.write(std::as_bytes(std::span{&*run_begin, size_t(it - run_begin)}));
}

} // namespace

bool HandleMissingData(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::Abort:
        // A negated string literal is false, so the assertion fires and prints the text.
        assert(!"Missing data");
        break;
    case MissingDataBehavior::Fail:
        return false;
    }
    assert(!"Unknown MissingDataBehavior value");
    return false;
}

template <class T>
uint256 HashAllPrevouts(const T& tx)
{
    HashWriter ss{};
    for (const CTxIn& in : tx.vin) ss << in.prevout;
    return ss.GetSHA256();
}

template <class T>
uint256 HashAllSequences(const T& tx)
{
    HashWriter ss{};
    for (const CTxIn& in : tx.vin) ss << in.nSequence;
    return ss.GetSHA256();
}

template <class T>
uint256 HashAllOutputs(const T& tx)
{
    HashWriter ss{};
    for (const CTxOut& out : tx.vout) ss << out;
    return ss.GetSHA256();
}

// The order must be that of tx.vin, since the hash carries no input numbers; SetSpentOutputs can
// check only the count.
uint256 HashAllSpentAmounts(const std::vector<CTxOut>& outputs)
{
    HashWriter ss{};
    for (const CTxOut& out : outputs) ss << out.nValue;
    return ss.GetSHA256();
}

uint256 HashAllSpentScripts(const std::vector<CTxOut>& outputs)
{
    HashWriter ss{};
    for (const CTxOut& out : outputs) ss << out.scriptPubKey;
    return ss.GetSHA256();
}

template <class T>
PrecomputedTransactionData::PrecomputedTransactionData(const T& tx)
{
    // The bool overload maps false to DigestScope::Needed. With no spent outputs, a witness input
    // can only trigger the witness-v0 set, so m_taproot_ready stays false.
    Prepare(tx, {}, false);
}

template <class T>
void PrecomputedTransactionData::Prepare(const T& tx, std::vector<CTxOut>&& spent_outputs, DigestScope scope)
{
    SetSpentOutputs(tx, std::move(spent_outputs));
    ComputeDigests(tx, scope);
}

template <class T>
void PrecomputedTransactionData::SetSpentOutputs(const T& tx, std::vector<CTxOut>&& spent_outputs)
{
    // Tests the flag, not the call: an earlier call with an empty vector leaves it false and may
    // be followed by one that supplies the outputs.
    assert(!m_spent_outputs_ready);
    m_spent_outputs = std::move(spent_outputs);
    if (!m_spent_outputs.empty()) {
        assert(m_spent_outputs.size() == tx.vin.size());
        m_spent_outputs_ready = true;
    }
}

template <class T>
void PrecomputedTransactionData::ComputeDigests(const T& tx, DigestScope scope)
{
    // All starts with both flags set, so the loop never runs. Unified starts with taproot set and
    // scans only for a reason to add witness-v0. Needed lets the inputs decide both.
    bool uses_v0 = scope == DigestScope::All, uses_taproot = scope != DigestScope::Needed;
    for (size_t i = 0; i < tx.vin.size() && !(uses_v0 && uses_taproot); ++i) {
        if (tx.vin[i].scriptWitness.IsNull()) continue;
        // Without the spent script the kind of witness cannot be told, and the taproot set could
        // not be completed anyway, so witness-v0 is assumed.
        if (!m_spent_outputs_ready) {
            uses_v0 = true;
        } else if (scope == DigestScope::Unified) {
            // Only a version-0 program's own signature hash reads the double-SHA-256 set; the unified digest (the
            // ML-DSA spends', whatever their script) never does, and saves the three extra hashes.
            if (CanRunVersionZeroProgram(m_spent_outputs[i].scriptPubKey)) uses_v0 = true;
        } else if (IsPayToTaprootShape(m_spent_outputs[i].scriptPubKey)) {
            uses_taproot = true;
        } else {
            uses_v0 = true;
        }
    }

    // Both sets start from these three single hashes, so they are computed even when only the
    // double forms are wanted.
    if (uses_v0 || uses_taproot) {
        m_prevouts_sha256 = HashAllPrevouts(tx);
        m_sequences_sha256 = HashAllSequences(tx);
        m_outputs_sha256 = HashAllOutputs(tx);
    }
    if (uses_v0) {
        m_prevouts_sha256d = Sha256Of(m_prevouts_sha256);
        m_sequences_sha256d = Sha256Of(m_sequences_sha256);
        m_outputs_sha256d = Sha256Of(m_outputs_sha256);
        m_segwit_v0_ready = true;
    }
    // The amounts and scripts come from the spent outputs. Without them the flag stays down and
    // the taproot and unified digests follow their missing-data rule.
    if (uses_taproot && m_spent_outputs_ready) {
        m_spent_amounts_sha256 = HashAllSpentAmounts(m_spent_outputs);
        m_spent_scripts_sha256 = HashAllSpentScripts(m_spent_outputs);
        m_taproot_ready = true;
    }
}

template <class T>
uint256 SignatureHashFor(const CScript& script_code, const T& tx, unsigned int nIn, int32_t hash_type,
                         CAmount amount, SigVersion sigversion, const PrecomputedTransactionData* cache)
{
    assert(nIn < tx.vin.size());
    // The mask drops the modifier bits: 0x83 gives 3 (SINGLE) with anyone_can_pay set, and 0x21
    // gives 1 (ALL). The full value is still hashed at the end.
    const int base_type = hash_type & 0x1f;
    const bool anyone_can_pay = hash_type & SIGHASH_ANYONECANPAY;

    // Returning here also guarantees that tx.vout[nIn] exists in the legacy SINGLE branch below.
    // Witness-v0 is left out because it handles a missing output differently.
    if (sigversion != SigVersion::WITNESS_V0 && base_type == SIGHASH_SINGLE && nIn >= tx.vout.size()) {
        // Kept for compatibility with signatures made under this long-standing quirk.
        uint256 one;
        one.data()[0] = 1;
        return one;
    }

    HashWriter ss{};
    if (sigversion == SigVersion::WITNESS_V0) {
        const bool use_cache = cache && cache->m_segwit_v0_ready;
        // A hash that the type does not commit to keeps its default value but is still written, so
        // the message layout stays fixed. Witness-v0 SINGLE without a matching output ends up this
        // way too.
        uint256 prevouts, sequences, outputs;
        if (!anyone_can_pay) {
            prevouts = use_cache ? cache->m_prevouts_sha256d : Sha256Of(HashAllPrevouts(tx));
        }
        if (!anyone_can_pay && base_type != SIGHASH_NONE && base_type != SIGHASH_SINGLE) {
            sequences = use_cache ? cache->m_sequences_sha256d : Sha256Of(HashAllSequences(tx));
        }
        if (base_type != SIGHASH_NONE && base_type != SIGHASH_SINGLE) {
            outputs = use_cache ? cache->m_outputs_sha256d : Sha256Of(HashAllOutputs(tx));
        } else if (base_type == SIGHASH_SINGLE && nIn < tx.vout.size()) {
            HashWriter one{};
            one << tx.vout[nIn];
            outputs = one.GetHash();
        }
        // The script code goes in whole, separators included, and the amount is signed; the legacy
        // branch strips separators and does not read the amount.
        ss << tx.version << prevouts << sequences << tx.vin[nIn].prevout << script_code << amount
           << tx.vin[nIn].nSequence << outputs << tx.nLockTime;
    } else {
        ss << tx.version;
        const unsigned int n_inputs = anyone_can_pay ? 1 : tx.vin.size();
        WriteCompactSize(ss, n_inputs);
        for (unsigned int k = 0; k < n_inputs; ++k) {
            // With anyone_can_pay the single pass is redirected to nIn: signing input 2 of 3
            // writes a count of 1 and then input 2 alone.
            const unsigned int i = anyone_can_pay ? nIn : k;
            const CTxIn& in = tx.vin[i];
            ss << in.prevout;
            if (i == nIn) {
                // Only the signed input carries the script code and the others get an empty
                // script, which is how the legacy message marks the input being signed.
                WriteScriptCodeWithoutSeparators(ss, script_code);
            } else {
                WriteCompactSize(ss, 0);
            }
            // Under NONE and SINGLE the other inputs' sequences are zeroed, so changing them later
            // does not invalidate this signature.
            const bool zero_sequence = i != nIn && (base_type == SIGHASH_NONE || base_type == SIGHASH_SINGLE);
            ss << (zero_sequence ? uint32_t{0} : in.nSequence);
        }
        if (base_type == SIGHASH_NONE) {
            WriteCompactSize(ss, 0);
        } else if (base_type == SIGHASH_SINGLE) {
            // Outputs before the matching one are blank placeholders that keep its position: nIn =
            // 2 writes a count of 3, two default outputs, then vout[2].
            WriteCompactSize(ss, nIn + 1);
            for (unsigned int i = 0; i < nIn; ++i) ss << CTxOut{};
            ss << tx.vout[nIn];
        } else {
            ss << tx.vout;
        }
        ss << tx.nLockTime;
    }
    ss << hash_type;
    return ss.GetHash();
}

template <class T>
bool TaprootSignatureHash(uint256& hash_out, ScriptExecData& execdata, const T& tx, uint32_t in_pos,
                          uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          MissingDataBehavior mdb)
{
    uint8_t ext_flag{0};
    if (sigversion == SigVersion::TAPROOT) {
        ext_flag = 0;
    } else if (sigversion == SigVersion::TAPSCRIPT) {
        ext_flag = 1;
    } else {
        assert(false);
    }
    assert(in_pos < tx.vin.size());
    // Comes before the hash-type test, so with Abort missing data stops the process even for a
    // hash type that would be refused.
    if (!(cache.m_taproot_ready && cache.m_spent_outputs_ready)) return HandleMissingData(mdb);

    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;
    // DEFAULT covers the same outputs as ALL, but the message holds the original byte, so 0x00 and
    // 0x01 give different digests.
    const uint8_t output_type = hash_type == SIGHASH_DEFAULT ? SIGHASH_ALL : (hash_type & SIGHASH_OUTPUT_MASK);
    const bool anyone_can_pay = hash_type & SIGHASH_INPUT_MASK;

    HashWriter ss{HASHER_TAPSIGHASH};
    ss << uint8_t{0} << hash_type << tx.version << tx.nLockTime;
    if (!anyone_can_pay) {
        ss << cache.m_prevouts_sha256 << cache.m_spent_amounts_sha256 << cache.m_spent_scripts_sha256
           << cache.m_sequences_sha256;
    }
    if (output_type == SIGHASH_ALL) ss << cache.m_outputs_sha256;

    assert(execdata.m_annex_init);
    // Packs the script path and the annex into one byte: a key-path spend without annex gives 0, a
    // tapscript spend with one gives 2 * 1 + 1 = 3.
    ss << uint8_t(2 * ext_flag + (execdata.m_annex_present ? 1 : 0));
    if (anyone_can_pay) {
        // The whole-transaction hashes were skipped, so this input's own prevout, amount, script
        // and sequence are committed directly.
        ss << tx.vin[in_pos].prevout << cache.m_spent_outputs[in_pos] << tx.vin[in_pos].nSequence;
    } else {
        ss << in_pos;
    }
    if (execdata.m_annex_present) ss << execdata.m_annex_hash;

    if (output_type == SIGHASH_SINGLE) {
        if (in_pos >= tx.vout.size()) return false;
        // Kept in execdata so that later checks of the same input skip the hash. An execdata
        // reused for another input or transaction would supply the wrong output hash.
        if (!execdata.m_single_output_hash) execdata.m_single_output_hash = HashOneOutput(tx.vout[in_pos]);
        ss << *execdata.m_single_output_hash;
    }

    if (sigversion == SigVersion::TAPSCRIPT) {
        assert(execdata.m_tapleaf_hash_init);
        ss << execdata.m_tapleaf_hash << uint8_t{0};
        assert(execdata.m_codeseparator_pos_init);
        ss << execdata.m_codeseparator_pos;
    }
    hash_out = ss.GetSHA256();
    return true;
}

template <class T>
bool UnifiedSignatureHash(uint256& hash_out, const CScript& script_code, const T& tx, unsigned int nIn,
                          int32_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache,
                          const ScriptExecData* execdata, MissingDataBehavior mdb)
{
    assert(nIn < tx.vin.size());
    const bool taproot = sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT;
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 || taproot);

    // Passing this test means execdata is non-null for the taproot versions, which the later
    // dereferences rely on. For the other versions it may be null and is not read.
    if (taproot && !(execdata && execdata->m_annex_init)) return HandleMissingData(mdb);
    if (!(cache.m_taproot_ready && cache.m_spent_outputs_ready)) return HandleMissingData(mdb);

    if (!(hash_type & SIGHASH_UNIFIED)) return false;
    const int base_type = hash_type & 0x1f;
    if (taproot) {
        // Clearing 0xbf leaves bit 0x40 and everything above the low byte, so 0x61 fails while
        // 0x21 and 0xa1 pass. With the range test below, taproot accepts 0x21 to 0x23 and 0xa1 to
        // 0xa3.
        if (hash_type & ~int32_t{0xbf}) return false;
        if (base_type < SIGHASH_ALL || base_type > SIGHASH_SINGLE) return false;
    }
    const bool anyone_can_pay = hash_type & SIGHASH_ANYONECANPAY;

    HashWriter ss{HASHER_UNIFIEDSIGHASH};
    ss << uint8_t{0} << uint8_t(hash_type & 0xff) << tx.version << tx.nLockTime << uint8_t{0};
    if (!anyone_can_pay) {
        ss << cache.m_prevouts_sha256 << cache.m_spent_amounts_sha256 << cache.m_spent_scripts_sha256
           << cache.m_sequences_sha256;
    }
    // Outside taproot an unlisted base type such as 0 is treated like ALL here.
    if (base_type != SIGHASH_NONE && base_type != SIGHASH_SINGLE) ss << cache.m_outputs_sha256;
    // Commits to the script version, so a signature made for one version does not carry over to
    // another with the same remaining fields.
    ss << uint8_t(sigversion);
    if (anyone_can_pay) {
        ss << tx.vin[nIn].prevout << cache.m_spent_outputs[nIn] << tx.vin[nIn].nSequence;
    } else {
        ss << uint32_t{nIn};
    }
    if (!taproot) {
        ss << script_code;
    } else {
        ss << uint8_t{execdata->m_annex_present};
        if (execdata->m_annex_present) ss << execdata->m_annex_hash;
    }
    // Every version fails here when no output matches, legacy included; the value one of
    // SignatureHashFor has no counterpart. The hash is recomputed on each call because execdata is
    // const.
    if (base_type == SIGHASH_SINGLE) {
        if (nIn >= tx.vout.size()) return false;
        ss << HashOneOutput(tx.vout[nIn]);
    }
    if (sigversion == SigVersion::TAPSCRIPT) {
        // Unset leaf or separator data follows mdb here, whereas TaprootSignatureHash asserts on
        // it.
        if (!(execdata->m_tapleaf_hash_init && execdata->m_codeseparator_pos_init)) return HandleMissingData(mdb);
        ss << execdata->m_tapleaf_hash << uint8_t{0} << execdata->m_codeseparator_pos;
    }
    hash_out = ss.GetSHA256();
    return true;
}

// The template bodies are visible only here, so other translation units link against these
// explicit instantiations. A new template or a changed signature must be repeated in this list.
#define INSTANTIATE_SIGHASH(T)                                                                                        \
    template uint256 HashAllPrevouts(const T&);                                                                     \
    template uint256 HashAllSequences(const T&);                                                                    \
    template uint256 HashAllOutputs(const T&);                                                                      \
    template PrecomputedTransactionData::PrecomputedTransactionData(const T&);                                      \
    template void PrecomputedTransactionData::Prepare(const T&, std::vector<CTxOut>&&, DigestScope);                 \
    template void PrecomputedTransactionData::SetSpentOutputs(const T&, std::vector<CTxOut>&&);                      \
    template void PrecomputedTransactionData::ComputeDigests(const T&, DigestScope);                                 \
    template uint256 SignatureHashFor(const CScript&, const T&, unsigned int, int32_t, CAmount, SigVersion,          \
                                      const PrecomputedTransactionData*);                                            \
    template bool TaprootSignatureHash(uint256&, ScriptExecData&, const T&, uint32_t, uint8_t, SigVersion,           \
                                       const PrecomputedTransactionData&, MissingDataBehavior);                      \
    template bool UnifiedSignatureHash(uint256&, const CScript&, const T&, unsigned int, int32_t, SigVersion,        \
                                       const PrecomputedTransactionData&, const ScriptExecData*, MissingDataBehavior);

INSTANTIATE_SIGHASH(CTransaction)
INSTANTIATE_SIGHASH(CMutableTransaction)
