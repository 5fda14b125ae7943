/*
 * Decides whether a transaction's form, outputs, inputs and witnesses meet relay policy, and
 * computes the sizes, dust thresholds and data surcharges that go with it. The input and witness
 * checks look up each spent script in the coin view, run the scriptSig of a P2SH spend to get its
 * redeem script, and then judge that script. Most refusals pass through RejectUnlessIgnored, so a
 * caller can waive a rule by name and the check carries on with the next one; a few failures
 * cannot be waived. Script size limits come from the global g_max_script_size, which the checks
 * read and do not change.
 */
#include <policy/policy.h>

#include <coins.h>
#include <consensus/mldsa_spend.h>
#include <consensus/modern_sig_kind.h>
#include <consensus/tx_verify.h>
#include <kernel/mempool_options.h>
#include <policy/settings.h>
#include <script/interpreter.h>
#include <script/modern_sig_script.h>
#include <script/script_flags.h>
#include <script/sig_encoding.h>
#include <script/sigchecker.h>
#include <serialize.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {
/** Weight units of one byte outside the witness; a witness byte weighs 1. */
constexpr uint64_t NON_WITNESS_BYTE_WEIGHT = WITNESS_SCALE_FACTOR;

/** Bytes of the input that would spend an output, for the dust threshold: a legacy input, and a witness input
 *  (32 + 4 + 1 + 107 / 4 + 4) whose witness weighs a quarter. */
constexpr uint64_t DUST_SPEND_BYTES_LEGACY = 148;
// Integer division makes 107 / 4 equal 26, so the sum is 67 bytes.
constexpr uint64_t DUST_SPEND_BYTES_WITNESS = 32 + 4 + 1 + 107 / 4 + 4;

/** The second byte of a null-data script that marks a Runes output (the opcode pushing 13). */
constexpr unsigned char RUNES_MARKER = OP_13;
/** The Counterparty marker, found RC4-encrypted under the first input's txid. */
constexpr std::array<unsigned char, 8> COUNTERPARTY_MARKER{'C', 'N', 'T', 'R', 'P', 'R', 'T', 'Y'};

/** Signature encoding the unified P2WPKH signature must meet: strict encoding, DER, low S and the unified hash
 *  types. */
constexpr uint32_t UNIFIED_P2WPKH_SIG_FLAGS =
    SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_HARDFORK;

/** A witness program, recognised without copying the program out: 4 to 42 bytes, a version opcode, then one
 *  direct push that ends the script. */
bool IsWitnessProgram(const CScript& script)
{
    if (script.size() < 4 || script.size() > 42) return false;
    if (script[0] != OP_0 && (script[0] < OP_1 || script[0] > OP_16)) return false;
    // The size bounds above limit the push to 2 to 40 bytes, so this byte can only be a direct
    // push length. A version-0 program of 20 bytes has 20 here and a script size of 22.
    return size_t{script[1]} + 2 == script.size();
}

/** What running a scriptSig with no verification flags and a checker whose signature checks all fail leaves. */
enum class ScriptSigRun {
    FAILED,      //!< the script did not run to its end
    EMPTY_STACK, //!< it ran and left nothing
    OK,          //!< it ran; the top element is returned
};

/** Runs a P2SH scriptSig to find the redeem script it reveals (its top stack element). */
ScriptSigRun RunScriptSig(const CScript& script_sig, std::vector<unsigned char>& top)
{
    ScriptStack stack;
    // Signature checks fail in this run, so its outcome says nothing about whether the spend is
    // valid; callers only want the element left on top. On the two other outcomes top is left as
    // it was.
    if (!EvaluateScript(stack, script_sig, SCRIPT_VERIFY_NONE, BaseSignatureChecker(), SigVersion::BASE)) {
        return ScriptSigRun::FAILED;
    }
    if (stack.empty()) return ScriptSigRun::EMPTY_STACK;
    top = std::move(stack.back());
    return ScriptSigRun::OK;
}

// Returns a reference and not a copy, so the coin behind it must stay in place for as long as a
// caller uses the script.
const CScript& SpentScript(const CCoinsViewCache& view, const CTxIn& txin)
{
    return view.PeekCoin(txin.prevout).out.scriptPubKey;
}

/** Number of outputs from position i to the last, inclusive. */
size_t OutputsFrom(const CTransaction& tx, size_t i) { return tx.vout.size() - i; }

/** Both counts of the per-script data counter, summed. */
int64_t DataBytesOf(const CScript& script, size_t outputs_from, const CScriptWitness* witness)
{
    const auto [null_data, other] = script.CountDataBytes(outputs_from, witness);
    return static_cast<int64_t>(null_data) + static_cast<int64_t>(other);
}

/** The first 8 bytes of the RC4 keystream under key. */
std::array<unsigned char, 8> Rc4Keystream8(std::span<const unsigned char, 32> key)
{
    std::array<unsigned char, 256> state;
    for (size_t i = 0; i < state.size(); ++i) state[i] = static_cast<unsigned char>(i);
    unsigned char j = 0;
    // Key setup: each of the 256 entries is swapped with one chosen by the key, whose 32 bytes are
    // reused eight times. The casts to unsigned char give the arithmetic modulo 256 that RC4
    // needs.
    for (size_t i = 0; i < state.size(); ++i) {
        j = static_cast<unsigned char>(j + state[i] + key[i % key.size()]);
        std::swap(state[i], state[j]);
    }
    std::array<unsigned char, 8> stream;
    unsigned char x = 0;
    unsigned char y = 0;
    // Output phase: x steps from 1 while y wanders with the state, and the swap has to come before
    // the output byte is read, or the stream would differ from RC4.
    for (unsigned char& out : stream) {
        x = static_cast<unsigned char>(x + 1);
        y = static_cast<unsigned char>(y + state[x]);
        std::swap(state[x], state[y]);
        out = state[static_cast<unsigned char>(state[x] + state[y])];
    }
    return stream;
}

/** The Counterparty test of one null-data output; the keystream is made on first use and kept by the caller. */
bool HasCounterpartyMarker(const CTransaction& tx, const CScript& script,
                           std::optional<std::array<unsigned char, 8>>& keystream)
{
    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    std::vector<unsigned char> data;
    // Steps over the first opcode and takes the data pushed by the second. Fewer than 8 bytes
    // cannot hold the marker, and leaving here also keeps the loop below within data. The caller
    // must have made sure that the transaction has an input, since the key is taken from vin[0].
    if (!script.GetOp(pc, opcode) || !script.GetOp(pc, opcode, data) || data.size() < COUNTERPARTY_MARKER.size()) {
        return false;
    }
    if (!keystream) {
        // The key is the first input's previous txid in display order: its stored bytes reversed.
        std::array<unsigned char, 32> key;
        const auto& txid = tx.vin[0].prevout.hash;
        std::reverse_copy(txid.begin(), txid.end(), key.begin());
        keystream = Rc4Keystream8(key);
    }
    // RC4 encrypts by XOR, so XOR with the same keystream gives the plain text back. Bytes after
    // the eighth are not looked at.
    for (size_t i = 0; i < COUNTERPARTY_MARKER.size(); ++i) {
        if ((data[i] ^ (*keystream)[i]) != COUNTERPARTY_MARKER[i]) return false;
    }
    return true;
}

/** An ML-DSA kind as a spend kind. */
std::optional<uint8_t> ModernSpendKind(const ModernSigKind* kind)
{
    // Kinds are compared by address, not by content. The null test keeps a missing kind from
    // matching, whatever the lookup returns.
    if (kind != nullptr && kind == GetModernSigKind(1, 1)) return SPEND_KIND_MLDSA44;
    if (kind != nullptr && kind == GetModernSigKind(1, 2)) return SPEND_KIND_MLDSA87;
    return std::nullopt;
}
} // namespace

uint64_t SerializedTransactionSize(const CTransaction& tx, bool include_witness)
{
    return GetSerializedSize(tx, include_witness ? TX_PARAMS_WITNESS : TX_PARAMS_NO_WITNESS);
}

int64_t TransactionWeight(const CTransaction& tx) { return GetTransactionWeight(tx); }

// Takes the larger of the weight and the sigop cost times bytes_per_sigop, then divides by 4,
// rounding up. Weight 561 with cost 1 at 20 bytes per sigop gives (561 + 3) / 4 = 141; with cost
// 80 the product 1600 is larger and gives 400. Negative arguments throw.
int64_t VirtualSizeFromWeight(int64_t weight, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    if (weight < 0 || sigop_cost < 0) ThrowSizeOverflow();
    // Dividing the maximum first tells whether the product below would wrap. With bytes_per_sigop
    // at zero the divisor becomes 1 to avoid a division by zero, and the product is then 0, so
    // only the weight counts.
    const uint64_t sigop_weight_limit = std::numeric_limits<uint64_t>::max() / (bytes_per_sigop ? bytes_per_sigop : 1);
    if (static_cast<uint64_t>(sigop_cost) > sigop_weight_limit) ThrowSizeOverflow();
    const uint64_t sigop_weight = static_cast<uint64_t>(sigop_cost) * bytes_per_sigop;
    const uint64_t larger = std::max(static_cast<uint64_t>(weight), sigop_weight);
    // A weight fits in 63 bits, so only the sigop product can come near the top of the range.
    if (larger > std::numeric_limits<uint64_t>::max() - 3) ThrowSizeOverflow();
    return static_cast<int64_t>((larger + 3) / NON_WITNESS_BYTE_WEIGHT);
}

int64_t VirtualSizeOfTransaction(const CTransaction& tx, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    return VirtualSizeFromWeight(TransactionWeight(tx), sigop_cost, bytes_per_sigop);
}

int64_t VirtualSizeOfInput(const CTxIn& txin, int64_t sigop_cost, uint32_t bytes_per_sigop)
{
    const uint64_t base = GetSerializedSize(txin);
    const uint64_t witness = GetSerializedSize(txin.scriptWitness.stack);
    constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The division is tested first, so the product in the second half cannot wrap. Past this line
    // the weight fits in an int64_t and the cast below keeps its value.
    if (base > limit / NON_WITNESS_BYTE_WEIGHT || witness > limit - base * NON_WITNESS_BYTE_WEIGHT) ThrowSizeOverflow();
    return VirtualSizeFromWeight(static_cast<int64_t>(base * NON_WITNESS_BYTE_WEIGHT + witness), sigop_cost,
                                 bytes_per_sigop);
}

// Returns true when the refusal stands and false when the caller has waived it, in which case
// out_reason is left untouched. The name looked up includes the prefix: with prefix "a-" and
// reason "script-size" the set must hold "a-script-size", and "script-size" alone waives nothing.
bool RejectUnlessIgnored(std::string& out_reason, std::string_view reason, std::string_view prefix,
                         const IgnoreRejects& ignore_rejects)
{
    std::string full;
    full.reserve(prefix.size() + reason.size());
    full.append(prefix).append(reason);
    if (ignore_rejects.contains(full)) return false;
    out_reason = std::move(full);
    return true;
}

// The type is set even when the answer is false, because IsStandardTransaction goes on to use it
// after a waived refusal.
bool IsStandardOutputScript(const CScript& script, const std::optional<uint32_t>& datacarrier_max_bytes,
                            OutputScriptType& type)
{
    std::vector<std::vector<unsigned char>> solutions;
    type = SolveScript(script, solutions);
    switch (type) {
    case OutputScriptType::ANCHOR:
    case OutputScriptType::WITNESS_V0_SCRIPTHASH:
    case OutputScriptType::WITNESS_V0_KEYHASH:
    case OutputScriptType::WITNESS_UNKNOWN:
    case OutputScriptType::CHECKMODERNSIG:
    case OutputScriptType::CHECKMODERNPOLICY:
        return true;
    case OutputScriptType::NULL_DATA:
        // With no limit set, all null-data outputs are refused. The limit applies to the whole
        // script including its opcodes, so a limit of 83 admits a script of 83 bytes and not one
        // of 84.
        return datacarrier_max_bytes && script.size() <= *datacarrier_max_bytes;
    case OutputScriptType::NONSTANDARD:
    case OutputScriptType::PUBKEY:
    case OutputScriptType::PUBKEYHASH:
    case OutputScriptType::SCRIPTHASH:
    case OutputScriptType::MULTISIG:
    case OutputScriptType::WITNESS_V1_TAPROOT:
        return false;
    }
    return false;
}

// An output is dust when its value is below the fee for creating it and later spending it.
// Unspendable scripts have a threshold of zero, so even a zero value in them is not dust.
CAmount DustThresholdForOutput(const CTxOut& txout, const CFeeRate& dust_feerate)
{
    const CScript& script = txout.scriptPubKey;
    if (script.IsUnspendable()) return 0;
    // Eight bytes of value, the length prefix and the script. A 22-byte witness script gives 8 + 1
    // + 22 + 67 = 98 bytes in all, a 25-byte legacy script 8 + 1 + 25 + 148 = 182.
    uint64_t size = 8 + CompactSizeLength(script.size()) + script.size();
    size += IsWitnessProgram(script) ? DUST_SPEND_BYTES_WITNESS : DUST_SPEND_BYTES_LEGACY;
    // A spendable script is at most MAX_SCRIPT_BYTES long, so the size fits in 32 bits.
    return dust_feerate.FeeForSize(static_cast<uint32_t>(size));
}

bool IsDustOutput(const CTxOut& txout, const CFeeRate& dust_feerate)
{
    // The comparison is strict: a value equal to the threshold is not dust.
    return txout.nValue < DustThresholdForOutput(txout, dust_feerate);
}

std::vector<uint32_t> DustOutputIndices(const CTransaction& tx, const CFeeRate& dust_feerate)
{
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        if (IsDustOutput(tx.vout[i], dust_feerate)) indices.push_back(i);
    }
    return indices;
}

bool IsStandardTransaction(const CTransaction& tx, const kernel::MemPoolOptions& opts, uint64_t weight_cap,
                           std::string& reason, const IgnoreRejects& ignore_rejects)
{
    constexpr std::string_view prefix{};
    // Used as "condition && refuse(name)": it runs only once a rule is broken, and a waived breach
    // falls through to the rules that follow. Code after such a line must therefore cope with the
    // condition still being true.
    const auto refuse = [&](std::string_view name) { return RejectUnlessIgnored(reason, name, prefix, ignore_rejects); };

    if ((tx.version < 1 || tx.version > MAX_STANDARD_VERSION) && refuse("version")) return false;

    // Checked before the weight is used: a cap at or below the reserved weight leaves no room for any transaction.
    Assert(weight_cap > DEFAULT_BLOCK_RESERVED_WEIGHT);
    const uint64_t weight = static_cast<uint64_t>(TransactionWeight(tx));
    // The Assert above keeps this subtraction from wrapping to a huge limit.
    if (weight > weight_cap - DEFAULT_BLOCK_RESERVED_WEIGHT && refuse("tx-size")) return false;

    if (tx.nLockTime == CAT21_LOCK_TIME && opts.reject_parasites && refuse("parasite-cat21")) return false;

    const size_t max_script_sig = std::min<size_t>(g_max_script_size, MAX_STANDARD_SCRIPTSIG_SIZE);
    for (const CTxIn& txin : tx.vin) {
        if (txin.scriptSig.size() > max_script_sig && refuse("scriptsig-size")) return false;
        if (!txin.scriptSig.OnlyPushes() && refuse("scriptsig-not-pushonly")) return false;
    }

    uint32_t plain{0};
    uint32_t dust{0};
    uint32_t null_data{0};
    std::optional<std::array<unsigned char, 8>> counterparty_keystream;
    // Walks from the last output to the first, so with several offending outputs the reported
    // reason belongs to the last of them. The decrement happens inside the test: three outputs
    // give i = 2, 1, 0, and an empty list never enters the loop.
    for (size_t i = tx.vout.size(); i-- > 0;) {
        const CTxOut& txout = tx.vout[i];
        const CScript& script = txout.scriptPubKey;
        if (script.size() > g_max_script_size && refuse("scriptpubkey-size")) return false;
        OutputScriptType type;
        if (!IsStandardOutputScript(script, opts.datacarrier_max_bytes, type) && refuse("scriptpubkey")) return false;

        if (type == OutputScriptType::ANCHOR) {
            if (!opts.ephemeral_anchor && refuse("anchor")) return false;
            // An anchor below the threshold escapes the "dust-nonanchor" rule but still counts
            // towards the limit of one dust output. At or above the threshold it counts as a plain
            // output.
            if (txout.nValue < DustThresholdForOutput(txout, opts.dust_feerate)) {
                if (txout.nValue != 0 && !opts.ephemeral_dust && refuse("dust-nonzero")) return false;
                ++dust;
            } else {
                ++plain;
            }
            continue;
        }
        if (type == OutputScriptType::WITNESS_UNKNOWN && !opts.accept_unknown_witness &&
            refuse("scriptpubkey-unknown-witnessversion")) {
            return false;
        }

        const bool is_null_data = type == OutputScriptType::NULL_DATA;
        // Dust adds to the dust count and not to the plain count, even when it is let through.
        // This matters at the end, where a transaction without plain outputs needs a separate
        // permission.
        if (txout.nValue < DustThresholdForOutput(txout, opts.dust_feerate)) {
            if (!opts.ephemeral_send && refuse("dust-nonanchor")) return false;
            if (txout.nValue != 0 && !opts.ephemeral_dust && refuse("dust-nonzero")) return false;
            ++dust;
        } else if (!is_null_data) {
            ++plain;
        }
        if (is_null_data) {
            if (opts.reject_tokens) {
                if (script.size() >= 3 && script[1] == RUNES_MARKER && refuse("tokens-runes")) return false;
                // The test for inputs must come first, since the marker's key is read from vin[0].
                // The keystream depends only on the transaction, so one computed for an earlier
                // output serves the later ones too.
                if (!tx.vin.empty() && HasCounterpartyMarker(tx, script, counterparty_keystream) &&
                    refuse("tokens-counterparty")) {
                    return false;
                }
            }
            ++null_data;
        }
        if (type == OutputScriptType::WITNESS_V0_SCRIPTHASH) {
            if (opts.reject_tokens && script.StampPayloadBytes(OutputsFrom(tx, i)) != 0 && refuse("tokens-olga")) {
                return false;
            }
            if (!P2WSH_OUTPUTS_SPENDABLE && refuse("p2wsh-unspendable")) return false;
        }
    }

    if (dust > 1 && refuse("dust")) return false;
    if (null_data > 1 && refuse("multi-op-return")) return false;
    // One plain output is enough to finish here. Otherwise a null-data output calls for
    // allow_bare_datacarrier; with none, allow_bare_anchor decides, which covers a transaction
    // whose single output is a dust anchor and also one with no outputs at all.
    if (plain != 0) return true;
    if (null_data != 0) {
        if (!opts.allow_bare_datacarrier && refuse("bare-datacarrier")) return false;
    } else if (!opts.allow_bare_anchor && refuse("bare-anchor")) {
        return false;
    }
    return true;
}

// Picks the script of an input in which to count data, with the weight that each of its bytes
// already carries. P2SH gives the redeem script and other non-witness spends the scriptSig, both
// at 4. An empty script with 0 is returned for recognised signature spends, for witness programs
// and when the scriptSig yields no redeem script.
std::pair<CScript, uint32_t> InputDataScript(const CScript& spent_script, const CTxIn& txin)
{
    const CScript* script = &spent_script;
    CScript redeem_script;
    bool is_p2sh{false};
    if (spent_script.IsP2SHPattern()) {
        std::vector<unsigned char> top;
        if (RunScriptSig(txin.scriptSig, top) != ScriptSigRun::OK) return {CScript{}, 0};
        redeem_script = CScript(std::span<const unsigned char>{top});
        script = &redeem_script;
        is_p2sh = true;
    }
    // Covers modern-signature scripts too, which are not witness programs and would otherwise get
    // past the next line.
    if (SpendSignatureKind(*script, txin.scriptWitness, is_p2sh)) return {CScript{}, 0};
    if (IsWitnessProgram(*script)) return {CScript{}, 0};
    if (is_p2sh) return {std::move(redeem_script), NON_WITNESS_BYTE_WEIGHT};
    return {txin.scriptSig, NON_WITNESS_BYTE_WEIGHT};
}

std::pair<int64_t, int64_t> TransactionDatacarrierBytes(const CTransaction& tx, const CCoinsViewCache& view)
{
    int64_t null_data{0};
    int64_t other{0};
    for (const CTxIn& txin : tx.vin) {
        const auto [script, factor] = InputDataScript(SpentScript(view, txin), txin);
        const auto [a, b] = script.CountDataBytes(0, &txin.scriptWitness);
        null_data += static_cast<int64_t>(a);
        other += static_cast<int64_t>(b);
    }
    // Each output script is counted together with the number of outputs from it to the end: in a
    // list of three, the last gets 1 and the first 3. Outputs have no witness, hence the null.
    for (size_t i = tx.vout.size(); i-- > 0;) {
        const auto [a, b] = tx.vout[i].scriptPubKey.CountDataBytes(OutputsFrom(tx, i), nullptr);
        null_data += static_cast<int64_t>(a);
        other += static_cast<int64_t>(b);
    }
    return {null_data, other};
}

// Raises the weight of data bytes to cost each, adding only what they do not weigh yet. An output
// with 80 data bytes at cost 10 adds 80 * (10 - 4) = 480. The result is capped at the largest
// int32_t.
int32_t DatacarrierExtraWeight(const CTransaction& tx, const CCoinsViewCache& view, uint32_t cost)
{
    if (cost < 2) return 0;
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    int64_t extra{0};
    // Every term is at most a transaction's size times a 32-bit cost; stopping at the limit keeps the sum in range.
    for (const CTxIn& txin : tx.vin) {
        if (extra >= limit) break;
        const auto [script, factor] = InputDataScript(SpentScript(view, txin), txin);
        // The comparison also protects the unsigned subtraction: a cost below the factor would
        // wrap to a huge number.
        if (factor < cost) extra += DataBytesOf(script, 0, &txin.scriptWitness) * static_cast<int64_t>(cost - factor);
    }
    // Output bytes already weigh 4, so a cost of 4 or less adds nothing for them.
    if (cost > NON_WITNESS_BYTE_WEIGHT) {
        for (size_t i = tx.vout.size(); i-- > 0 && extra < limit;) {
            extra += DataBytesOf(tx.vout[i].scriptPubKey, OutputsFrom(tx, i), nullptr) *
                     static_cast<int64_t>(cost - NON_WITNESS_BYTE_WEIGHT);
        }
    }
    return static_cast<int32_t>(std::min(extra, limit));
}

bool CheckInputsStandard(const CTransaction& tx, const CCoinsViewCache& view, const kernel::MemPoolOptions& opts,
                         std::string_view prefix, std::string& reason, const IgnoreRejects& ignore_rejects)
{
    if (tx.IsCoinBase() || tx.vin.empty()) return true;
    const auto refuse = [&](std::string_view name) { return RejectUnlessIgnored(reason, name, prefix, ignore_rejects); };
    // Unlike refuse, this does not consult the waivers: a redeem script that cannot be obtained
    // leaves nothing for the later rules to judge.
    const auto fail = [&](std::string_view name) {
        reason.assign(prefix).append(name);
        return false;
    };

    // The legacy sigop total of all inputs (BIP54).
    uint64_t sigops{0};
    for (const CTxIn& txin : tx.vin) {
        sigops += txin.scriptSig.CountSigOps(/*accurate=*/true);
        sigops += SpentScript(view, txin).P2SHSigOpCount(txin.scriptSig);
        // Tested after each input so that counting stops as soon as the limit is passed. If the
        // rule is waived, the break ends the count, as further inputs could only raise the total.
        if (sigops > opts.max_legacy_sigops) {
            if (refuse("sigops-toomany-overall")) return false;
            break;
        }
    }

    std::vector<std::vector<unsigned char>> solutions;
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent = SpentScript(view, txin);
        if (spent.size() > g_max_script_size && refuse("script-size")) return false;
        const OutputScriptType type = SolveScript(spent, solutions);
        if (type == OutputScriptType::NONSTANDARD && refuse("script-unknown")) return false;
        if (type == OutputScriptType::WITNESS_UNKNOWN && refuse("witness-unknown")) return false;
        // The remaining rules concern the redeem script, which only P2SH spends reveal.
        if (type != OutputScriptType::SCRIPTHASH) continue;

        // A scriptSig with other operations fails the consensus script checks later.
        if (!txin.scriptSig.OnlyPushes()) continue;
        std::vector<unsigned char> top;
        const ScriptSigRun run = RunScriptSig(txin.scriptSig, top);
        if (run == ScriptSigRun::FAILED) return fail("scriptsig-failure");
        if (run == ScriptSigRun::EMPTY_STACK) return fail("scriptcheck-missing");
        if (top.size() > g_max_script_size && refuse("scriptcheck-size")) return false;
        const CScript redeem_script(std::span<const unsigned char>{top});
        if (redeem_script.CountSigOps(/*accurate=*/true) > MAX_P2SH_SIGOPS && refuse("scriptcheck-sigops")) {
            return false;
        }
    }
    return true;
}

bool CheckWitnessStandard(const CTransaction& tx, const CCoinsViewCache& view, std::string_view prefix,
                          std::string& reason, const IgnoreRejects& ignore_rejects)
{
    if (tx.IsCoinBase()) return true;
    const auto refuse = [&](std::string_view name) { return RejectUnlessIgnored(reason, name, prefix, ignore_rejects); };
    const auto fail = [&](std::string_view name) {
        reason.assign(prefix).append(name);
        return false;
    };

    for (const CTxIn& txin : tx.vin) {
        // Inputs without a witness have nothing to judge here, whatever script they spend.
        if (txin.scriptWitness.IsNull()) continue;
        const CScript& spent = SpentScript(view, txin);
        if (spent.IsPayToAnchorPattern() && refuse("anchor-not-empty")) return false;

        const CScript* script = &spent;
        CScript redeem_script;
        bool is_p2sh{false};
        if (spent.IsP2SHPattern()) {
            std::vector<unsigned char> top;
            const ScriptSigRun run = RunScriptSig(txin.scriptSig, top);
            if (run == ScriptSigRun::FAILED) return fail("scriptsig-failure");
            if (run == ScriptSigRun::EMPTY_STACK) return fail("scriptcheck-missing");
            redeem_script = CScript(std::span<const unsigned char>{top});
            script = &redeem_script;
            is_p2sh = true;
        }

        // A recognised kind is judged by its own rule alone; the continue skips the program and
        // size rules below.
        if (const auto kind = SpendSignatureKind(*script, txin.scriptWitness, is_p2sh)) {
            if (!CheckSpendKindWitness(*kind, txin, is_p2sh, prefix, reason, ignore_rejects)) return false;
            continue;
        }
        // A witness on an input that is neither a recognised kind nor a witness program is
        // refused, and this cannot be waived. The test also has to precede the reads of the
        // version and program size below.
        if (!IsWitnessProgram(*script)) return fail("nonwitness-input");
        const bool is_v0 = (*script)[0] == OP_0;
        const size_t program_size = script->size() - 2;
        // Later versions and 20-byte version-0 programs are held only to a limit on the serialized
        // size of the whole witness stack.
        if (!is_v0 || program_size == 20) {
            if (GetSerializedSize(txin.scriptWitness.stack) > g_max_script_size && refuse("witness-size")) return false;
            continue;
        }
        // A version-0 program of another length: a P2WSH spend.
        if (refuse("nonstandard")) return false;
    }
    return true;
}

// Expects the redeem script, not the P2SH output script, when is_p2sh is set. The witness is
// consulted only for a 20-byte version-0 program; the other kinds follow from the script alone. No
// value means that none of the listed kinds applies, which is not in itself a refusal.
std::optional<uint8_t> SpendSignatureKind(const CScript& script, const CScriptWitness& witness, bool is_p2sh)
{
    if (IsWitnessProgram(script)) {
        const bool is_v0 = script[0] == OP_0;
        const size_t program_size = script.size() - 2;
        if (is_v0 && program_size == 20 && IsUnifiedP2WPKHWitness(witness.stack)) return SPEND_KIND_UNIFIED_P2WPKH;
        // A 32-byte version-1 program wrapped in P2SH is not Taproot under BIP341, hence the
        // is_p2sh test.
        if (script[0] == OP_1 && program_size == 32 && !is_p2sh) return SPEND_KIND_TAPROOT_KEY_PATH;
        return std::nullopt;
    }
    // The first form that matches settles the answer: if its kind is neither of the two ML-DSA
    // kinds, the result is empty and the second form is not tried.
    if (const auto single = MatchModernSigOutput(script)) return ModernSpendKind(single->m_kind);
    if (const auto policy = DecodeModernSigScript(script)) return ModernSpendKind(policy->m_kind);
    return std::nullopt;
}

bool CheckSpendKindWitness(uint8_t kind, const CTxIn& txin, bool is_p2sh, std::string_view prefix,
                           std::string& reason, const IgnoreRejects& ignore_rejects)
{
    switch (kind) {
    case SPEND_KIND_UNIFIED_P2WPKH: {
        const auto& stack = txin.scriptWitness.stack;
        // Only the first stack element is checked, for its encoding and not against a key or
        // message. The emptiness test must come first, and an empty stack counts as a breach.
        const bool holds = !stack.empty() && CheckSignatureEncodingRules(stack[0], UNIFIED_P2WPKH_SIG_FLAGS, nullptr);
        return holds || !RejectUnlessIgnored(reason, "low_s", prefix, ignore_rejects);
    }
    case SPEND_KIND_MLDSA44:
    case SPEND_KIND_MLDSA87:
        return true;
    case SPEND_KIND_TAPROOT_KEY_PATH:
        // Refused on the kind alone, without looking at the witness, unless the caller waives it.
        return !RejectUnlessIgnored(reason, "taproot", prefix, ignore_rejects);
    }
    return true;
}

// True as soon as one input qualifies. Anchor spends do not count although their script is a
// witness program. For P2SH the redeem script is tested as a witness program, and a scriptSig that
// fails or leaves nothing is no error here: the input just does not count.
bool SpendsWitnessOrModernSig(const CTransaction& tx, const CCoinsViewCache& view)
{
    if (tx.IsCoinBase()) return false;
    for (const CTxIn& txin : tx.vin) {
        const CScript& spent = SpentScript(view, txin);
        if (IsWitnessProgram(spent)) {
            if (!spent.IsPayToAnchorPattern()) return true;
            continue;
        }
        if (IsModernSigScript(spent)) return true;
        if (spent.IsP2SHPattern()) {
            std::vector<unsigned char> top;
            if (RunScriptSig(txin.scriptSig, top) == ScriptSigRun::OK &&
                IsWitnessProgram(CScript(std::span<const unsigned char>{top}))) {
                return true;
            }
        }
    }
    return false;
}
