/*
 * Derives the type and script length of miniscript fragments, turns a script back into a list of
 * opcodes, and combines candidate witness stacks. ComputeType works bottom-up, from the types of a
 * fragment's children to its own, while SanitizeType reduces a type without a base letter to the
 * empty type and checks the rest for contradictions. MiniscriptDecomposeScript yields the opcodes
 * in reverse order, and MiniscriptParseScriptNumber reads a number out of one such element. Concat
 * and Choose join partial witnesses or pick between them while tracking size, signatures and
 * malleability; ChooseConcat does both at once. The functions keep no state between calls.
 */
#include <script/miniscript.h>

#include <util/check.h>

#include <algorithm>
#include <cassert>

namespace miniscript {

bool IsTapscript(MiniscriptScriptContext ms_ctx)
{
    switch (ms_ctx) {
    case MiniscriptScriptContext::P2WSH: return false;
    case MiniscriptScriptContext::TAPSCRIPT: return true;
    }
    Assert(false);
    return false;
}

// Letters come out in bit order, so the position of a letter in Type::LETTERS must equal its bit
// number. A new property needs both a letter there and a higher loop bound here.
std::string TypeLetters(Type t)
{
    std::string out;
    for (uint32_t bit = 0; bit < 19; ++bit) {
        if (t.Bits() & (uint32_t{1} << bit)) out += Type::LETTERS[bit];
    }
    return out;
}

namespace {

/** Whether a satisfaction could need both a time and a height lock of the same kind, one from each side. */
bool MiniscriptTimelockConflict(Type x, Type y)
{
    // An input has one sequence number and a transaction one lock time, and each holds either a
    // time or a height. So g clashes with h and i with j, but g beside i is fine because they use
    // different fields.
    return ((x << "g"_mst) && (y << "h"_mst)) || ((x << "h"_mst) && (y << "g"_mst)) ||
           ((x << "i"_mst) && (y << "j"_mst)) || ((x << "j"_mst) && (y << "i"_mst));
}

/** The length of the script that pushes v, as the script builder writes it. */
size_t MiniscriptPushLen(int64_t v)
{
    // Measuring a throwaway script, rather than calculating the length, keeps the size estimates
    // in step with what PushInteger really emits.
    return CScript{}.PushInteger(v).size();
}

} // namespace

// The checks reject calls with impossible arguments, which is a caller error. An expression that
// is merely ill-typed passes them and comes back without any of the base letters B, V, K and W,
// possibly still carrying other letters. x, y and z serve the fragments with up to three children;
// child_types is read for FRAG_THRESH alone.
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& child_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptScriptContext ms_ctx)
{
    // Argument checks, in the order data, k, children, keys. The texts are the conditions as written.
    if (fragment == FRAG_SHA256 || fragment == FRAG_HASH256) {
        CHECK_NONFATAL(data_size == 32);
    } else if (fragment == FRAG_RIPEMD160 || fragment == FRAG_HASH160) {
        CHECK_NONFATAL(data_size == 20);
    } else {
        CHECK_NONFATAL(data_size == 0);
    }
    if (fragment == FRAG_OLDER || fragment == FRAG_AFTER) {
        // Bit 31 must stay clear: in a relative lock it switches the lock off, so such a value
        // would enforce nothing.
        CHECK_NONFATAL(k >= 1 && k < 0x80000000UL);
    } else if (fragment == FRAG_MULTI || fragment == FRAG_MULTI_A) {
        CHECK_NONFATAL(k >= 1 && k <= n_keys);
    } else if (fragment == FRAG_THRESH) {
        CHECK_NONFATAL(k >= 1 && k <= n_subs);
    } else {
        CHECK_NONFATAL(k == 0);
    }
    if (fragment == FRAG_AND_V || fragment == FRAG_AND_B || fragment == FRAG_OR_B || fragment == FRAG_OR_C ||
        fragment == FRAG_OR_I || fragment == FRAG_OR_D) {
        CHECK_NONFATAL(n_subs == 2);
    } else if (fragment == FRAG_ANDOR) {
        CHECK_NONFATAL(n_subs == 3);
    } else if (fragment == FRAG_SWAP || fragment == FRAG_ALT || fragment == FRAG_CHECK || fragment == FRAG_DUPIF ||
               fragment == FRAG_VERIFY || fragment == FRAG_NONZERO || fragment == FRAG_ZERONOTEQUAL) {
        CHECK_NONFATAL(n_subs == 1);
    } else if (fragment != FRAG_THRESH) {
        // FRAG_THRESH escapes an exact count, but it cannot be childless: the check on k above
        // demands 1 <= k <= n_subs.
        CHECK_NONFATAL(n_subs == 0);
    }
    if (fragment == FRAG_PK_K || fragment == FRAG_PK_H) {
        CHECK_NONFATAL(n_keys == 1);
    } else if (fragment == FRAG_MULTI) {
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTISIG);
        // OP_CHECKMULTISIG is disabled in tapscript, while the OP_CHECKSIGADD that FRAG_MULTI_A
        // relies on exists only there, hence the opposite context checks.
        CHECK_NONFATAL(!IsTapscript(ms_ctx));
    } else if (fragment == FRAG_MULTI_A) {
        CHECK_NONFATAL(n_keys >= 1 && n_keys <= MAX_PUBKEYS_PER_MULTI_A);
        CHECK_NONFATAL(IsTapscript(ms_ctx));
    } else {
        CHECK_NONFATAL(n_keys == 0);
    }

    // Each case builds a union of letters: When keeps its letters only if the condition holds, &
    // masks to common letters, and << asks whether the left type has all letters on the right.
    // Among them z and o mean that zero or one stack element is consumed, d that a dissatisfaction
    // exists, f that none does, u that success leaves exactly 1, s that a signature is needed, and
    // x that the last opcode has no VERIFY form.
    switch (fragment) {
    case FRAG_PK_K: return "Konudemsxk"_mst;
    // Unlike FRAG_PK_K this lacks o, because the key itself has to be supplied along with the
    // signature, making two elements.
    case FRAG_PK_H: return "Knudemsxk"_mst;
    case FRAG_OLDER:
        // Exactly one of g and h is set, chosen by the unit flag in k. There is no d, since a lock
        // that is not met aborts the script instead of leaving a zero.
        return "g"_mst.When(k & MINISCRIPT_RELATIVE_TIME_FLAG) | "h"_mst.When(!(k & MINISCRIPT_RELATIVE_TIME_FLAG)) |
               "Bzfmxk"_mst;
    case FRAG_AFTER:
        return "i"_mst.When(k >= MINISCRIPT_LOCKTIME_THRESHOLD) | "j"_mst.When(k < MINISCRIPT_LOCKTIME_THRESHOLD) |
               "Bzfmxk"_mst;
    case FRAG_SHA256:
    case FRAG_RIPEMD160:
    case FRAG_HASH256:
    case FRAG_HASH160: return "Bonudmk"_mst;
    case FRAG_TRUE: return "Bzufmxk"_mst;
    // It can't be satisfied at all, so s and m hold vacuously: there is no satisfaction that lacks
    // a signature or that could be altered.
    case FRAG_FALSE: return "Bzudemsxk"_mst;
    // The alt stack keeps the element on top out of the way, so the child may consume any number
    // of elements. FRAG_SWAP merely exchanges the top two, which works only if the child takes
    // exactly one; that is why it asks for o.
    case FRAG_ALT: return "W"_mst.When(x << "B"_mst) | (x & "ghijk"_mst) | (x & "udfems"_mst) | "x"_mst;
    case FRAG_SWAP: return "W"_mst.When(x << "Bo"_mst) | (x & "ghijk"_mst) | (x & "udfemsx"_mst);
    case FRAG_CHECK: return "B"_mst.When(x << "K"_mst) | (x & "ghijk"_mst) | (x & "ondfem"_mst) | "us"_mst;
    case FRAG_DUPIF:
        // The child must be Vz: it runs inside an IF and must neither consume nor leave anything,
        // so that the duplicated condition remains as the result. That condition is sure to be
        // exactly 1 only in tapscript, where consensus demands minimal IF arguments, hence the
        // conditional u.
        return "B"_mst.When(x << "Vz"_mst) | "o"_mst.When(x << "z"_mst) | "e"_mst.When(x << "f"_mst) |
               "u"_mst.When(IsTapscript(ms_ctx)) | (x & "ghijk"_mst) | (x & "ms"_mst) | "ndx"_mst;
    case FRAG_VERIFY: return "V"_mst.When(x << "B"_mst) | (x & "ghijk"_mst) | (x & "zonms"_mst) | "fx"_mst;
    case FRAG_NONZERO:
        // The child is skipped when the top element is empty, so it needs n, the promise that its
        // satisfactions never have a zero on top.
        return "B"_mst.When(x << "Bn"_mst) | "e"_mst.When(x << "f"_mst) | (x & "ghijk"_mst) | (x & "oums"_mst) |
               "ndx"_mst;
    case FRAG_ZERONOTEQUAL: return (x & "ghijk"_mst) | (x & "Bzondfems"_mst) | "ux"_mst;
    case FRAG_AND_V:
        // x leaves nothing behind, so the base letter comes from y. The o term asks that one side
        // has o and one has z: z with o gives one element in total, while z with z gives z through
        // the mask and no o.
        return (y & "KVB"_mst).When(x << "V"_mst) | (x & "n"_mst) | (y & "n"_mst).When(x << "z"_mst) |
               ((x | y) & "o"_mst).When((x | y) << "z"_mst) | (x & y & "dmz"_mst) | ((x | y) & "s"_mst) |
               "f"_mst.When((y << "f"_mst) || (x << "s"_mst)) | (y & "ux"_mst) | ((x | y) & "ghij"_mst) |
               "k"_mst.When(((x & y) << "k"_mst) && !MiniscriptTimelockConflict(x, y));
    case FRAG_AND_B:
        return "B"_mst.When((x << "B"_mst) && (y << "W"_mst)) | ((x | y) & "o"_mst).When((x | y) << "z"_mst) |
               (x & "n"_mst) | (y & "n"_mst).When(x << "z"_mst) | (x & y & "e"_mst).When((x & y) << "s"_mst) |
               (x & y & "dzm"_mst) |
               "f"_mst.When(((x & y) << "f"_mst) || (x << "sf"_mst) || (y << "sf"_mst)) | ((x | y) & "s"_mst) |
               "ux"_mst | ((x | y) & "ghij"_mst) |
               "k"_mst.When(((x & y) << "k"_mst) && !MiniscriptTimelockConflict(x, y));
    case FRAG_OR_B:
        // Either side alone satisfies this, so s requires it of both. For the same reason k needs
        // no conflict test between x and y: their locks need not hold together.
        return "B"_mst.When((x << "Bd"_mst) && (y << "Wd"_mst)) | ((x | y) & "o"_mst).When((x | y) << "z"_mst) |
               (x & y & "m"_mst).When(((x | y) << "s"_mst) && ((x & y) << "e"_mst)) | (x & y & "zse"_mst) |
               "dux"_mst | ((x | y) & "ghij"_mst) | (x & y & "k"_mst);
    case FRAG_OR_C:
        // x is the condition of a NOTIF, so it must be dissatisfiable and leave a clean 0 or 1,
        // which is what Bdu demands.
        return (y & "V"_mst).When(x << "Bdu"_mst) | "o"_mst.When((x << "o"_mst) && (y << "z"_mst)) |
               (x & y & "m"_mst).When((x << "e"_mst) && ((x | y) << "s"_mst)) | (x & y & "zs"_mst) | "fx"_mst |
               ((x | y) & "ghij"_mst) | (x & y & "k"_mst);
    case FRAG_OR_D:
        return (y & "B"_mst).When(x << "Bdu"_mst) | "o"_mst.When((x << "o"_mst) && (y << "z"_mst)) |
               (x & y & "m"_mst).When((x << "e"_mst) && ((x | y) << "s"_mst)) | (x & y & "zs"_mst) |
               (y & "ufde"_mst) | "x"_mst | ((x | y) & "ghij"_mst) | (x & y & "k"_mst);
    case FRAG_OR_I:
        // The branch selector is itself a stack element, so even two children that consume nothing
        // give o rather than z. One dissatisfiable branch is enough for d, as the spender picks
        // the branch.
        return (x & y & "VBKufs"_mst) | "o"_mst.When((x & y) << "z"_mst) |
               ((x | y) & "e"_mst).When((x | y) << "f"_mst) | (x & y & "m"_mst).When((x | y) << "s"_mst) |
               ((x | y) & "d"_mst) | "x"_mst | ((x | y) & "ghij"_mst) | (x & y & "k"_mst);
    case FRAG_ANDOR:
        // This runs y if x holds and z otherwise. Only x and y are ever satisfied together, so the
        // lock conflict is tested between those two and not against z.
        return (y & z & "BKV"_mst).When(x << "Bdu"_mst) | (x & y & z & "z"_mst) |
               ((x | (y & z)) & "o"_mst).When((x | (y & z)) << "z"_mst) | (y & z & "u"_mst) |
               (z & "f"_mst).When((x << "s"_mst) || (y << "f"_mst)) | (z & "d"_mst) |
               (z & "e"_mst).When((x << "s"_mst) || (y << "f"_mst)) |
               (x & y & z & "m"_mst).When((x << "e"_mst) && ((x | y | z) << "s"_mst)) |
               (z & (x | y) & "s"_mst) | "x"_mst | ((x | y | z) & "ghij"_mst) |
               "k"_mst.When(((x & y & z) << "k"_mst) && !MiniscriptTimelockConflict(x, y));
    case FRAG_MULTI: return "Bnudemsk"_mst;
    case FRAG_MULTI_A: return "Budemsk"_mst;
    case FRAG_THRESH: {
        bool all_e = true;
        bool all_m = true;
        uint32_t args = 0;
        uint32_t num_s = 0;
        Type acc = "k"_mst;
        for (size_t i = 0; i < child_types.size(); ++i) {
            const Type t = child_types[i];
            // The children's results are added up, so each must be able to give exactly 0 or 1.
            // The first starts the sum as a B; the later ones are W because they run with the
            // running sum on top.
            if (i == 0 && !(t << "Bdu"_mst)) return ""_mst;
            if (i != 0 && !(t << "Wdu"_mst)) return ""_mst;
            if (!(t << "e"_mst)) all_e = false;
            if (!(t << "m"_mst)) all_m = false;
            if (t << "s"_mst) num_s += 1;
            // The 2 stands for two or more; only totals of 0 and 1 matter afterwards.
            args += (t << "z"_mst) ? 0 : (t << "o"_mst) ? 1 : 2;
            // acc gathers the lock letters of all earlier children, so each new child is compared
            // with the whole prefix. Once k is lost it can't return, as every round requires it in
            // acc. With a threshold of 1 a single child suffices, so mixed locks are harmless.
            acc = ((acc | t) & "ghij"_mst) |
                  "k"_mst.When((acc << "k"_mst) && (t << "k"_mst) && (k <= 1 || !MiniscriptTimelockConflict(acc, t)));
        }
        // At most n_subs - k children stay unsatisfied. For 2 of 3, one child may be left out, so
        // two children with s guarantee a signature (3 - 2 + 1 = 2), while m needs only one. The
        // earlier check k <= n_subs keeps the unsigned subtraction from wrapping.
        return "Bdu"_mst | "z"_mst.When(args == 0) | "o"_mst.When(args == 1) |
               "e"_mst.When(all_e && num_s == n_subs) | "m"_mst.When(all_e && all_m && num_s >= n_subs - k) |
               "s"_mst.When(num_s >= n_subs - k + 1) | acc;
    }
    }
    Assert(false);
    return ""_mst;
}

// No base letter means an ill-typed expression and is an ordinary outcome. Anything caught by the
// checks after that is a contradiction in the type rules themselves, for example z together with
// o, or e without d.
Type SanitizeType(Type e)
{
    const int num_types = (e << "K"_mst) + (e << "V"_mst) + (e << "B"_mst) + (e << "W"_mst);
    if (num_types == 0) return ""_mst;
    CHECK_NONFATAL(num_types == 1);
    CHECK_NONFATAL(!(e << "z"_mst) || !(e << "o"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "z"_mst));
    CHECK_NONFATAL(!(e << "n"_mst) || !(e << "W"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "d"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "u"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "u"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "e"_mst) || (e << "d"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || !(e << "e"_mst));
    CHECK_NONFATAL(!(e << "d"_mst) || !(e << "f"_mst));
    CHECK_NONFATAL(!(e << "V"_mst) || (e << "f"_mst));
    CHECK_NONFATAL(!(e << "K"_mst) || (e << "s"_mst));
    CHECK_NONFATAL(!(e << "z"_mst) || (e << "m"_mst));
    return e;
}

size_t ScriptSizeLimit(MiniscriptScriptContext ctx)
{
    return IsTapscript(ctx) ? MINISCRIPT_TAPSCRIPT_SCRIPT_LIMIT : MINISCRIPT_P2WSH_SCRIPT_LIMIT;
}

// children_size is the summed script length of all children, to which each case adds the
// fragment's own opcodes and pushes. The constants must match the script that is actually written
// for the fragment.
size_t MiniscriptFragmentScriptLen(Fragment fragment, Type first_child_type, size_t children_size, uint32_t k,
                                   size_t n_subs, size_t n_keys, MiniscriptScriptContext ctx)
{
    switch (fragment) {
    case FRAG_TRUE:
    case FRAG_FALSE: return 1;
    // One push opcode plus the key: 32 bytes for the x-only keys of tapscript, 33 for compressed
    // keys.
    case FRAG_PK_K: return IsTapscript(ctx) ? 33 : 34;
    case FRAG_PK_H: return 3 + 21;
    case FRAG_OLDER:
    case FRAG_AFTER: return 1 + MiniscriptPushLen(k);
    case FRAG_HASH256:
    // Four opcodes, two bytes to push the number 32 for the preimage size check, and the pushed
    // 32-byte hash: 39 in total. The 20-byte hashes give 27.
    case FRAG_SHA256: return 4 + 2 + 33;
    case FRAG_HASH160:
    case FRAG_RIPEMD160: return 4 + 2 + 21;
    // For 2 of 3 this is 1 + 1 + 1 + 34 * 3 = 105 bytes; FRAG_MULTI_A has no key count but one
    // signature opcode per key, giving 34 * 3 + 1 + 1 = 104.
    case FRAG_MULTI: return 1 + MiniscriptPushLen(static_cast<int64_t>(n_keys)) + MiniscriptPushLen(k) + 34 * n_keys;
    case FRAG_MULTI_A: return (1 + 32 + 1) * n_keys + MiniscriptPushLen(k) + 1;
    case FRAG_AND_V: return children_size;
    // Without x the child's last opcode is replaced by its VERIFY form at no cost; with x a
    // separate OP_VERIFY is appended.
    case FRAG_VERIFY: return children_size + (first_child_type << "x"_mst ? 1 : 0);
    case FRAG_SWAP:
    case FRAG_CHECK:
    case FRAG_ZERONOTEQUAL:
    case FRAG_AND_B:
    case FRAG_OR_B: return children_size + 1;
    case FRAG_ALT:
    case FRAG_OR_C: return children_size + 2;
    case FRAG_DUPIF:
    case FRAG_OR_D:
    case FRAG_OR_I:
    case FRAG_ANDOR: return children_size + 3;
    case FRAG_NONZERO: return children_size + 4;
    // n_subs children need n_subs - 1 additions and one final comparison, so n_subs opcodes
    // besides the push of k.
    case FRAG_THRESH: return children_size + n_subs + MiniscriptPushLen(k);
    }
    Assert(false);
    return 0;
}

namespace {

/** The VERIFY opcode's base opcode (OP_CHECKSIGVERIFY gives OP_CHECKSIG), or OP_INVALIDOPCODE for any other. */
opcodetype MiniscriptVerifyBase(opcodetype opcode)
{
    switch (opcode) {
    case OP_CHECKSIGVERIFY: return OP_CHECKSIG;
    case OP_CHECKMULTISIGVERIFY: return OP_CHECKMULTISIG;
    case OP_EQUALVERIFY: return OP_EQUAL;
    case OP_NUMEQUALVERIFY: return OP_NUMEQUAL;
    default: return OP_INVALIDOPCODE;
    }
}

// Must list exactly the opcodes that MiniscriptVerifyBase can return; the decomposer relies on
// both to split a VERIFY form and to refuse the two-opcode spelling of it.
bool MiniscriptHasVerifyForm(opcodetype opcode)
{
    return opcode == OP_CHECKSIG || opcode == OP_CHECKMULTISIG || opcode == OP_EQUAL || opcode == OP_NUMEQUAL;
}

} // namespace

// Returns nullopt for a script that can't be read, has a non-minimal push, or spells a VERIFY form
// as two opcodes. Example: OP_1 OP_CHECKSIGVERIFY counts 1 + 2 = 3 elements and gives OP_VERIFY,
// OP_CHECKSIG, then OP_1 with data {1}.
std::optional<std::vector<MiniscriptOpcode>> MiniscriptDecomposeScript(const CScript& script)
{
    // Two passes: the first checks the structure and counts the elements, so that the second writes each element
    // once, straight into its place in the reversed list.
    size_t count = 0;
    CScript::const_iterator it = script.begin();
    const CScript::const_iterator end = script.end();
    while (it != end) {
        opcodetype opcode;
        if (!ReadScriptOp(it, end, opcode, nullptr)) return std::nullopt;
        // Miniscript only ever writes the single VERIFY opcode, never a separate OP_VERIFY after these.
        if (MiniscriptHasVerifyForm(opcode) && it != end && static_cast<opcodetype>(*it) == OP_VERIFY) return std::nullopt;
        count += MiniscriptVerifyBase(opcode) != OP_INVALIDOPCODE ? 2 : 1;
    }
    std::vector<MiniscriptOpcode> out(count);
    size_t pos = count;
    it = script.begin();
    while (it != end) {
        MiniscriptOpcode& element = out[--pos];
        const CScript::const_iterator start = it;
        // The result can be ignored because the first pass already read these same bytes
        // successfully.
        ReadScriptOp(it, end, element.first, nullptr);
        const opcodetype opcode = element.first;
        if (opcode >= OP_1 && opcode <= OP_16) {
            // Storing the value as data lets MiniscriptParseScriptNumber treat OP_3 like any other
            // number. OP_0 gets no data and is told apart by its opcode.
            element.second.assign(1, static_cast<unsigned char>(CScript::DecodeOP_N(opcode)));
        } else if (const opcodetype base = MiniscriptVerifyBase(opcode); base != OP_INVALIDOPCODE) {
            // The list is filled from the back, so the base opcode takes the later slot and
            // OP_VERIFY, which acts after it, the earlier one. The count of 2 in the first pass
            // reserved both.
            element.first = base;
            out[--pos].first = OP_VERIFY;
        } else if (opcode >= 0x01 && opcode <= OP_PUSHDATA4) {
            // The pushed bytes end where the operation ends, after the opcode and its length bytes.
            const size_t header = opcode < OP_PUSHDATA1 ? 1 : opcode == OP_PUSHDATA1 ? 2 : opcode == OP_PUSHDATA2 ? 3 : 5;
            element.second.assign(start + header, it);
            if (!IsMinimalPush(std::span<const unsigned char>(element.second.data(), element.second.size()), opcode)) {
                return std::nullopt;
            }
        }
    }
    return out;
}

// OP_0 gives 0 and OP_3 gives 3 through its data byte. Other opcodes without data, and data that
// ScriptNumber refuses, give nullopt rather than an exception.
std::optional<int64_t> MiniscriptParseScriptNumber(const MiniscriptOpcode& element)
{
    if (element.first == OP_0) return 0;
    if (element.second.empty()) return std::nullopt;
    // IsMinimalPush is defined for push opcodes only; OP_1..OP_16 carry their value as data and read below.
    const std::span<const unsigned char> data(element.second.data(), element.second.size());
    if (element.first >= 0x01 && element.first <= OP_PUSHDATA4 && !IsMinimalPush(data, element.first)) {
        return std::nullopt;
    }
    try {
        return ScriptNumber(data, /*require_minimal=*/true).GetInt64();
    } catch (const scriptnum_error&) {
        return std::nullopt;
    }
}

MiniscriptInputStack MiniscriptInputStack::FromElement(std::vector<unsigned char> bytes)
{
    MiniscriptInputStack ret;
    // The extra byte is the element's length prefix in the witness: a 72-byte signature counts 73,
    // and an empty element still counts 1. This must be read before bytes is moved away.
    ret.size = bytes.size() + 1;
    ret.stack.push_back(std::move(bytes));
    return ret;
}

MiniscriptInputStack& MiniscriptInputStack::SetAvailability(Availability a)
{
    available = a;
    // An unavailable stack is brought to one uniform state: flags cleared, the largest size, and
    // its memory released by the swap, which clear() would not do. Setting another availability
    // later does not bring back the old size or elements.
    if (a == Availability::NO) {
        std::vector<std::vector<unsigned char>>().swap(stack);
        size = std::numeric_limits<uint64_t>::max();
        has_sig = false;
        malleable = false;
        non_canon = false;
    }
    return *this;
}

MiniscriptInputStack& MiniscriptInputStack::SetWithSig()
{
    has_sig = true;
    return *this;
}

MiniscriptInputStack& MiniscriptInputStack::SetNonCanon()
{
    non_canon = true;
    return *this;
}

MiniscriptInputStack& MiniscriptInputStack::SetMalleable(bool x)
{
    malleable = x;
    return *this;
}

namespace {

/** The bookkeeping of Concat(a, b), without elements. */
MiniscriptInputStack MiniscriptConcatInfo(const MiniscriptInputStack& a, const MiniscriptInputStack& b)
{
    MiniscriptInputStack r;
    // Returning before the sizes are added matters: an unavailable operand has the maximum size,
    // and the sum would wrap around to a small number.
    if (a.available == Availability::NO || b.available == Availability::NO) return r.SetAvailability(Availability::NO);
    r.available = a.available == Availability::MAYBE || b.available == Availability::MAYBE ? Availability::MAYBE
                                                                                            : Availability::YES;
    r.has_sig = a.has_sig || b.has_sig;
    r.malleable = a.malleable || b.malleable;
    r.non_canon = a.non_canon || b.non_canon;
    r.size = a.size + b.size;
    return r;
}

/** Whether Choose(a, b) gives a (elements play no part); mark_malleable tells that the result becomes malleable. */
bool MiniscriptChoosesFirst(const MiniscriptInputStack& a, const MiniscriptInputStack& b, bool& mark_malleable)
{
    mark_malleable = false;
    // This also covers both being unavailable; b is then returned, which is just as unavailable.
    if (a.available == Availability::NO) return false;
    if (b.available == Availability::NO) return true;
    // Without a signature a third party can take either branch, so neither is safe to keep as it is.
    if (!a.has_sig && b.has_sig) return true;
    // The option without a signature wins even if it is larger, since anyone could swap it in for
    // the signed one.
    if (!b.has_sig && a.has_sig) return false;
    if (!a.has_sig && !b.has_sig) {
        mark_malleable = true;
    } else {
        // Both need a signature here, so neither can be forged by outsiders; one that can't be
        // altered is preferred before size is considered.
        if (b.malleable && !a.malleable) return true;
        if (a.malleable && !b.malleable) return false;
    }
    // Two real witnesses compete for the smaller size, with ties going to a. Two MAYBE entries
    // only estimate a size, so the larger is kept as the upper bound: of 73 and 107, YES picks 73
    // and MAYBE picks 107.
    if (a.available == Availability::YES && b.available == Availability::YES) return a.size <= b.size;
    if (a.available == Availability::MAYBE && b.available == Availability::MAYBE) return a.size >= b.size;
    return a.available == Availability::YES;
}

} // namespace

MiniscriptInputStack Concat(MiniscriptInputStack a, MiniscriptInputStack b)
{
    // An unavailable operand makes the whole unavailable and empty: nothing is joined, so no room is kept for
    // elements that are dropped anyway (wide thresh tables hold many such entries).
    MiniscriptInputStack r = MiniscriptConcatInfo(a, b);
    if (r.available == Availability::NO) return r;
    // Room grows geometrically: a table entry gains one element per round, and an exact reserve would move the
    // whole entry every time.
    const size_t needed = a.stack.size() + b.stack.size();
    if (needed > a.stack.capacity()) a.stack.reserve(std::max(needed, 2 * a.stack.capacity()));
    // The elements of b end up above those of a, so b is what the script consumes first.
    for (auto& element : b.stack) a.stack.push_back(std::move(element));
    r.stack = std::move(a.stack);
    return r;
}

MiniscriptInputStack Choose(MiniscriptInputStack a, MiniscriptInputStack b)
{
    bool mark_malleable;
    MiniscriptInputStack r = MiniscriptChoosesFirst(a, b, mark_malleable) ? std::move(a) : std::move(b);
    if (mark_malleable) r.malleable = true;
    return r;
}

// Gives the same result as Choose(Concat(a, x), Concat(b, y)), but decides on the bookkeeping
// alone, so the elements of the losing pair are not copied. a is consumed if its pair wins; x, b
// and y are left intact for the caller to use again.
MiniscriptInputStack ChooseConcat(MiniscriptInputStack&& a, const MiniscriptInputStack& x,
                                  const MiniscriptInputStack& b, const MiniscriptInputStack& y)
{
    bool mark_malleable;
    const bool first = MiniscriptChoosesFirst(MiniscriptConcatInfo(a, x), MiniscriptConcatInfo(b, y), mark_malleable);
    MiniscriptInputStack r = first ? Concat(std::move(a), MiniscriptInputStack::CopyFrom(x))
                                   : Concat(MiniscriptInputStack::CopyFrom(b), MiniscriptInputStack::CopyFrom(y));
    if (mark_malleable) r.malleable = true;
    return r;
}

const MiniscriptInputStack STACK_EMPTY_ITEM = MiniscriptInputStack::FromElement({});
// Marked malleable because it stands in for a wrong preimage, and a third party could replace it
// with nearly any other 32 bytes.
const MiniscriptInputStack STACK_32_ZERO_BYTES = MiniscriptInputStack::FromElement(std::vector<unsigned char>(32, 0)).SetMalleable(true);
const MiniscriptInputStack STACK_ONE = MiniscriptInputStack::FromElement({1});
const MiniscriptInputStack STACK_NOTHING{};
// Neutral in Choose, where any available option beats it, and absorbing in Concat, where it makes
// the whole result unavailable.
const MiniscriptInputStack STACK_UNAVAILABLE = MiniscriptInputStack{}.SetAvailability(Availability::NO);

} // namespace miniscript
