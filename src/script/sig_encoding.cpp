/*
 * Checks the byte-level form of signatures and public keys, runs the tapscript signature step and
 * strips a byte pattern from a script. The checks work on raw bytes and flags, stop at the first
 * broken rule and report its code through SetScriptError. Only the tapscript step goes further: it
 * charges the budget in the caller's ScriptExecData and then hands 32-byte keys to the signature
 * checker.
 */
#include <script/sig_encoding.h>

#include <pubkey.h>

#include <cassert>

namespace {

bool IsDefinedBaseType(unsigned int base) { return base >= SIGHASH_ALL && base <= SIGHASH_SINGLE; }
} // namespace

bool IsValidDerSignatureShape(std::span<const unsigned char> sig)
{
    // 0x30 len 0x02 rlen R 0x02 slen S hashtype
    const size_t len = sig.size();
    // The seven fixed bytes plus one byte each for R and S give 9; two 33-byte integers give 73.
    if (len < 9 || len > 73) return false;
    if (sig[0] != 0x30) return false;
    if (sig[1] != len - 3) return false;
    const size_t rlen = sig[3];
    // Keeps the read of the S length in bounds. The next sum then leaves no stray bytes: with R
    // and S of 32 bytes, len is 71 and sig[1] must be 68.
    if (5 + rlen >= len) return false;
    const size_t slen = sig[5 + rlen];
    if (rlen + slen + 7 != len) return false;

    if (sig[2] != 0x02) return false;
    // Must precede the sign test: with an empty R, sig[4] would be the tag of S.
    if (rlen == 0) return false;
    if (sig[4] & 0x80) return false;
    // A leading zero is allowed only where it keeps the number positive: 00 80 passes, 00 7f is
    // rejected as padded.
    if (rlen > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;

    if (sig[rlen + 4] != 0x02) return false;
    // With an empty S, the next index would land on the hash-type byte.
    if (slen == 0) return false;
    if (sig[rlen + 6] & 0x80) return false;
    if (slen > 1 && sig[rlen + 6] == 0x00 && !(sig[rlen + 7] & 0x80)) return false;
    return true;
}

bool CheckSignatureEncodingRules(std::span<const unsigned char> sig, uint32_t flags, ScriptError* serror)
{
    // The empty signature is the conventional way to fail a check without failing the script.
    if (sig.empty()) return true;
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) &&
        !IsValidDerSignatureShape(sig)) {
        return SetScriptError(serror, SCRIPT_ERR_SIG_DER);
    }
    // LOW_S also triggers the shape check above, so only well-formed DER gets here; the last byte
    // is dropped because it is the hash type.
    if ((flags & SCRIPT_VERIFY_LOW_S) && !CPubKey::SignatureIsLowS(sig.first(sig.size() - 1))) {
        return SetScriptError(serror, SCRIPT_ERR_SIG_HIGH_S);
    }
    if (flags & SCRIPT_VERIFY_STRICTENC) {
        const unsigned int h = sig.back();
        const unsigned int without_unified = h & ~unsigned{SIGHASH_ANYONECANPAY | SIGHASH_UNIFIED};
        const bool hardfork = flags & SCRIPT_VERIFY_HARDFORK;
        const unsigned int base = hardfork ? without_unified : (h & ~unsigned{SIGHASH_ANYONECANPAY});
        if (!IsDefinedBaseType(base)) {
            // Tells a type that is valid only under the hard fork from an undefined one: without
            // HARDFORK, 0x21 gives HARDFORK_INACTIVE, while 0x24 gives HASHTYPE.
            if (!hardfork && (h & SIGHASH_UNIFIED) && IsDefinedBaseType(without_unified)) {
                return SetScriptError(serror, SCRIPT_ERR_SIG_HARDFORK_INACTIVE);
            }
            return SetScriptError(serror, SCRIPT_ERR_SIG_HASHTYPE);
        }
    }
    return true;
}

bool CheckPubKeyEncodingRules(std::span<const unsigned char> pubkey, uint32_t flags, SigVersion sigversion,
                              ScriptError* serror)
{
    // Size is compared first, so an empty key is never indexed.
    const bool compressed = pubkey.size() == CPubKey::COMPRESSED_SIZE && (pubkey[0] == 0x02 || pubkey[0] == 0x03);
    const bool uncompressed = pubkey.size() == CPubKey::SIZE && pubkey[0] == 0x04;
    if ((flags & SCRIPT_VERIFY_STRICTENC) && !compressed && !uncompressed) {
        return SetScriptError(serror, SCRIPT_ERR_PUBKEYTYPE);
    }
    if ((flags & SCRIPT_VERIFY_WITNESS_PUBKEYTYPE) && sigversion == SigVersion::WITNESS_V0 && !compressed) {
        return SetScriptError(serror, SCRIPT_ERR_WITNESS_PUBKEYTYPE);
    }
    return true;
}

bool EvalTapscriptChecksig(std::span<const unsigned char> sig, std::span<const unsigned char> pubkey,
                           ScriptExecData& execdata, uint32_t flags, const BaseSignatureChecker& checker,
                           ScriptError* serror, bool& success)
{
    success = !sig.empty();
    if (success) {
        // The budget is charged before the key is examined, so a malformed key still costs the spender.
        assert(execdata.m_validation_weight_left_init);
        // Landing exactly on zero is allowed: a budget of 120 pays for two signatures, leaving 20,
        // and the third takes it to -30 and stops the script.
        execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGNATURE;
        if (execdata.m_validation_weight_left < 0) return SetScriptError(serror, SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT);
    }
    if (pubkey.empty()) return SetScriptError(serror, SCRIPT_ERR_PUBKEYTYPE);
    if (pubkey.size() == 32) {
        // A non-empty signature that fails ends the script; only an empty one yields success =
        // false and lets it continue.
        if (success && !checker.CheckSchnorrSig(sig, pubkey, SigVersion::TAPSCRIPT, execdata, serror,
                                                (flags & SCRIPT_VERIFY_HARDFORK) != 0)) {
            return false; // the checker set the code
        }
    } else if (flags & SCRIPT_VERIFY_UPGRADABLE_PUBKEYTYPE) {
        // Unknown key types are reserved for future soft forks.
        return SetScriptError(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE);
    }
    return true;
}

int DeleteScriptPattern(CScript& script, const CScript& pattern)
{
    int found{0};
    // An empty pattern would match forever without advancing pc.
    if (pattern.empty()) return found;
    CScript result;
    CScript::const_iterator pc = script.begin(), pc2 = script.begin();
    const CScript::const_iterator end = script.end();
    opcodetype opcode;
    // pc2 marks the start of bytes not yet copied. For script 51 ab ab 52 and pattern ab, 51 is
    // copied, both ab bytes are skipped, 52 is copied and 2 is returned. An ab inside pushed data
    // survives, because GetOp steps over the whole push.
    do {
        result.insert(result.end(), pc2, pc);
        while (static_cast<size_t>(end - pc) >= pattern.size() &&
               std::equal(pattern.begin(), pattern.end(), pc)) {
            pc += pattern.size();
            ++found;
        }
        pc2 = pc;
    } while (script.GetOp(pc, opcode));

    if (found > 0) {
        // Copies from pc2, so bytes that GetOp could not parse are kept as they are.
        result.insert(result.end(), pc2, end);
        script = std::move(result);
    }
    return found;
}
