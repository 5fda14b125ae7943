// The script interpreter on fuzzed locking and unlocking scripts, witnesses and flags, for one input of a fuzzed
// spending transaction. Relay's standard flags are stricter than any block's, so whatever passes under them passes
// under the block flags too; the verdict never depends on anything but the input.

#include <fuzz.h>
#include <fuzz_input.h>

#include <consensus/amount.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/script_flags.h>
#include <script/sigchecker.h>
#include <script/sighash.h>

#include <cassert>
#include <vector>

namespace {

// The flags blocks after the genesis block check inputs under, with and without taproot (its activation window).
constexpr uint32_t SCRIPT_FUZZ_BLOCK_FLAGS_BASE{SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_DERSIG |
                                                SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                                SCRIPT_VERIFY_ZERO_DUMMY | SCRIPT_VERIFY_UPGRADABLE_WITNESS_VERSION |
                                                SCRIPT_VERIFY_UPGRADABLE_TAPROOT_VERSION |
                                                SCRIPT_VERIFY_UPGRADABLE_OP_SUCCESS | SCRIPT_VERIFY_REDUCED_DATA |
                                                SCRIPT_VERIFY_HARDFORK};

/** Flags as the interpreter requires them: CLEANSTACK only with P2SH and WITNESS, WITNESS only with P2SH. */
uint32_t ScriptFuzzConsistentFlags(uint32_t flags)
{
    flags &= (SCRIPT_VERIFY_HARDFORK << 1) - 1;
    if (flags & SCRIPT_VERIFY_CLEANSTACK) flags |= SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
    if (flags & SCRIPT_VERIFY_WITNESS) flags |= SCRIPT_VERIFY_P2SH;
    return flags;
}

} // namespace

FUZZ_TARGET(script_verify)
{
    fuzz::FuzzInput input{buffer};
    CMutableTransaction spend;
    spend.version = input.Integral<uint32_t>();
    spend.nLockTime = input.Integral<uint32_t>();
    const size_t n_inputs = input.IntegralInRange<size_t>(1, 3);
    for (size_t i = 0; i < n_inputs; ++i) {
        CTxIn in;
        in.prevout.n = input.Integral<uint32_t>();
        in.nSequence = input.Integral<uint32_t>();
        spend.vin.push_back(in);
    }
    spend.vout.emplace_back(input.IntegralInRange<CAmount>(0, MAX_MONEY), CScript{input.Bytes(40)});
    const CAmount amount = input.IntegralInRange<CAmount>(0, MAX_MONEY);
    const uint32_t fuzzed_flags = ScriptFuzzConsistentFlags(input.Integral<uint32_t>());
    const bool with_taproot = input.Bool();
    const CScript script_pubkey{input.Bytes(200)};
    spend.vin[0].scriptSig = CScript{input.Bytes(600)};
    CScriptWitness witness;
    const size_t n_items = input.IntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < n_items; ++i) witness.stack.push_back(input.Bytes(600));
    spend.vin[0].scriptWitness = witness;

    std::vector<CTxOut> spent_outputs(spend.vin.size(), CTxOut{amount, script_pubkey});
    PrecomputedTransactionData txdata;
    txdata.Prepare(spend, std::move(spent_outputs));
    const MutableTransactionSignatureChecker checker{&spend, 0, amount, txdata, MissingDataBehavior::Fail};

    const auto verify = [&](uint32_t flags) {
        ScriptError error{SCRIPT_ERR_UNKNOWN_ERROR};
        const bool ok = VerifyScriptPair(spend.vin[0].scriptSig, script_pubkey, &witness, flags, checker, &error);
        assert(ok == (error == SCRIPT_ERR_OK));
        return ok;
    };
    const uint32_t block_flags = SCRIPT_FUZZ_BLOCK_FLAGS_BASE | (with_taproot ? uint32_t{SCRIPT_VERIFY_TAPROOT} : 0u);
    static_assert((SCRIPT_FUZZ_BLOCK_FLAGS_BASE & ~STANDARD_SCRIPT_VERIFY_FLAGS) == 0);
    if (verify(STANDARD_SCRIPT_VERIFY_FLAGS)) assert(verify(block_flags));
    (void)verify(fuzzed_flags);
    (void)WitnessSigOpCount(spend.vin[0].scriptSig, script_pubkey, &witness, fuzzed_flags);
    (void)script_pubkey.CountSigOps(/*accurate=*/true);
    (void)script_pubkey.P2SHSigOpCount(spend.vin[0].scriptSig);
}
