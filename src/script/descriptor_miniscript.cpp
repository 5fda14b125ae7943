// Miniscript expressions inside wsh() and tr() leaves: the key parser that ties miniscript keys to descriptor key
// expressions, the text parser and printer of miniscript with descriptor keys, the miniscript descriptor class, the
// checks with which descriptor parsing accepts a miniscript, and the decoding of scripts for inference.

#include <script/descriptor_impl.h>

#include <crypto/hex_base.h>
#include <script/miniscript.h>
#include <script/parsing.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <limits>

namespace descriptors {

namespace {

using miniscript::operator""_mst;
using miniscript::Fragment;
using miniscript::MiniscriptScriptContext;
using MsNode = miniscript::MiniscriptNode<uint32_t>;
using MsRef = miniscript::MiniscriptNodeRef<uint32_t>;
using Span = std::span<const char>;

// Turns miniscript text or a script into node trees whose keys are indexes, and turns accepted
// trees into descriptors. MiniscriptFromText runs a stack of pending steps and a stack of finished
// nodes, while MsParseWrappers and MsParseExpression eat the text from the front and push onto
// both. MiniscriptKeyParser gives out the indexes, and entry i of its key list later becomes key
// argument i of the descriptor. ParseMiniscriptExpression checks a tree and splits multipath keys
// into several descriptors; InferMiniscriptDescriptor starts from a script. MiniscriptToText
// prints trees for descriptors and error messages.
std::string_view MsView(Span sp) { return std::string_view{sp.data(), sp.size()}; }

/** The bytes of the push of a number in a script. */
size_t MsNumberPushSize(int64_t value)
{
    CScript script;
    // Makes the real push and measures it: 16 takes one byte as an opcode, 17 takes two, and 128
    // takes three because script numbers need room for the sign bit.
    script.PushInteger(value);
    return script.size();
}

/**
 * The keys of one miniscript expression: a key index stands for the list m_keys[index] (one provider per multipath
 * alternative). Parsing text fills it from key expressions (private keys go to m_out); decoding a script fills it
 * from what m_in knows.
 */
class MiniscriptKeyParser
{
public:
    using Key = uint32_t;

    // Set for text parsing and null for script decoding; m_in is the other way round.
    FlatSigningProvider* m_out;
    const SigningProvider* m_in;
    // Mutable, because the parsing functions are const and take the parser by const reference.
    // Entries are only appended, so an index handed out stays right.
    mutable std::vector<PubkeyProviders> m_keys;
    // Lets ParseMiniscriptExpression tell a bad key from text that is no miniscript at all.
    mutable std::string m_key_error;
    const MiniscriptScriptContext m_ms_context;
    // Added to the local index, so that keys are numbered through the whole descriptor and not per
    // miniscript.
    const uint32_t m_first_key_position;

    MiniscriptKeyParser(FlatSigningProvider* out, const SigningProvider* in, MiniscriptScriptContext ms_context,
                        uint32_t first_key_position)
        : m_out{out}, m_in{in}, m_ms_context{ms_context}, m_first_key_position{first_key_position} {}

    MiniscriptScriptContext ScriptContextOf() const { return m_ms_context; }
    bool IsTapscript() const { return miniscript::IsTapscript(m_ms_context); }

    /** A key argument running to the next ")": its index and length, or nothing (m_key_error set for bad keys). */
    std::optional<std::pair<Key, size_t>> ParseKeyArgument(Span text) const
    {
        const int len = script::FindNextChar(text, ')');
        // Covers a missing bracket and an empty argument. Both leave m_key_error unset, so the
        // text counts as no miniscript rather than as one with a bad key.
        if (len < 1) return std::nullopt;
        const std::optional<Key> key = ParseKeyText(text.first(static_cast<size_t>(len)));
        if (!key) return std::nullopt;
        return std::make_pair(*key, static_cast<size_t>(len));
    }

    /** The key of len characters: a new key list, or nothing with m_key_error set. */
    std::optional<Key> ParseKeyText(Span text) const
    {
        assert(m_out);
        // Taken before the list is appended. With two keys read and a first position of 3, the
        // next key has index 2 here and number 5 in the descriptor.
        const Key index = static_cast<Key>(m_keys.size());
        PubkeyProviders keys =
            ParseKeyExpression(m_first_key_position + index, MsView(text),
                               IsTapscript() ? ParseScriptContext::P2TR : ParseScriptContext::P2WSH, *m_out, m_key_error);
        // Nothing is appended for a refused key, so indexes have no gaps.
        if (keys.empty()) return std::nullopt;
        m_keys.push_back(std::move(keys));
        return index;
    }

    /** The arguments of multi( or multi_a( through the closing ")": appends the node and adds its script share. */
    bool ParseMultiArguments(Span& in, bool multi_a, size_t& script_size, std::vector<MsRef>& constructed) const
    {
        // multi works with OP_CHECKMULTISIG, which tapscript disables, and multi_a with
        // OP_CHECKSIGADD, which exists only there.
        if (multi_a != IsTapscript()) return false;
        const int threshold_len = script::FindNextChar(in, ',');
        if (threshold_len < 1) return false;
        const std::optional<int64_t> threshold = ParseDecimal<int64_t>(MsView(in.first(static_cast<size_t>(threshold_len))));
        if (!threshold) return false;
        in = in.subspan(static_cast<size_t>(threshold_len) + 1);
        std::vector<Key> keys;
        while (true) {
            const int comma = script::FindNextChar(in, ',');
            // With no further comma the key runs to the closing bracket, which the step after it
            // consumes.
            const bool last = comma < 0;
            const int len = last ? script::FindNextChar(in, ')') : comma;
            if (len < 1) return false;
            const std::optional<Key> key = ParseKeyText(in.first(static_cast<size_t>(len)));
            if (!key) return false;
            keys.push_back(*key);
            in = in.subspan(static_cast<size_t>(len) + 1);
            if (last) break;
        }
        const int64_t max_keys = multi_a ? miniscript::MAX_PUBKEYS_PER_MULTI_A : miniscript::MAX_PUBKEYS_PER_MULTISIG;
        const int64_t n = static_cast<int64_t>(keys.size());
        // The threshold must lie between 1 and the number of keys, and the number of keys within
        // the limit of the fragment.
        if (*threshold < 1 || *threshold > n || n > max_keys) return false;
        if (multi_a) {
            // 34 bytes are the 33-byte push of an x-only key and its signature opcode. The final
            // OP_NUMEQUAL is the byte already counted for the expression.
            script_size += 34 * keys.size() + MsNumberPushSize(*threshold);
        } else {
            // For 2 of 3 this adds 34 * 3 + 2 = 104, which with the byte already counted makes
            // 105: two number opcodes, three key pushes and OP_CHECKMULTISIG. Numbers above 16
            // need a second byte.
            script_size += 34 * keys.size() + 2 + (n > 16) + (*threshold > 16);
        }
        constructed.push_back(std::make_unique<MsNode>(m_ms_context,
                                                       multi_a ? miniscript::FRAG_MULTI_A : miniscript::FRAG_MULTI,
                                                       std::move(keys), static_cast<uint32_t>(*threshold)));
        return true;
    }

    // Alternatives of a multipath key are not shown; the first one stands for all.
    std::optional<std::string> KeyText(Key key) const { return m_keys.at(key).at(0)->ToText(PubkeyTextStyle::PLAIN); }

    /** The duplicate-key order: the keys at position 0. A key that needs the private keys of the text (hardened
     *  steps) is derived with them, and one that derives nowhere is compared by its text, so that two different
     *  hardened keys are never taken for one. */
    bool KeyCompare(Key a, Key b) const
    {
        // Sized before either lookup, so that the first reference stays valid during the second.
        if (m_key_order.size() < m_keys.size()) m_key_order.resize(m_keys.size());
        // Pairs compare by public key and then by text. A derived key has an empty text and an
        // underived one an empty key, so the two kinds never compare equal.
        return KeyOrder(a) < KeyOrder(b);
    }

    // Script decoding (inference).
    std::optional<Key> KeyFromPushBytes(const unsigned char* first, const unsigned char* last) const
    {
        assert(m_in);
        std::unique_ptr<PubkeyProvider> key;
        if (IsTapscript()) {
            // Keys in tapscript are pushed as the 32-byte X coordinate, so another length is not a
            // key.
            if (last - first != 32) return std::nullopt;
            key = InferXOnlyPubKey(XOnlyPublicKey{std::span<const unsigned char>{first, 32}}, *m_in);
        } else {
            CPubKey pubkey;
            pubkey.Set(first, last);
            key = InferPubKey(pubkey, ParseScriptContext::P2WSH, *m_in);
        }
        return AddInferred(std::move(key));
    }
    std::optional<Key> KeyFromHashBytes(const unsigned char* first, const unsigned char* last) const
    {
        assert(m_in);
        if (last - first != 20) return std::nullopt;
        CPubKey pubkey;
        // The script holds only the hash, so the key must be known to m_in; if it is not, the
        // script cannot be decoded.
        if (!m_in->GetPubKeyById(CKeyID{uint160{std::span<const unsigned char>{first, 20}}}, pubkey)) return std::nullopt;
        return AddInferred(InferPubKey(pubkey, IsTapscript() ? ParseScriptContext::P2TR : ParseScriptContext::P2WSH, *m_in));
    }

private:
    std::optional<Key> AddInferred(std::unique_ptr<PubkeyProvider> key) const
    {
        // A key that could not be inferred ends here and makes the decoding fail.
        if (!key) return std::nullopt;
        const Key index = static_cast<Key>(m_keys.size());
        // A script has no multipath, so an inferred list holds one provider;
        // InferMiniscriptDescriptor takes it with at(0).
        PubkeyProviders list;
        list.push_back(std::move(key));
        m_keys.push_back(std::move(list));
        return index;
    }
    /** Derived once per key: the duplicate check compares each key many times. */
    const std::pair<CPubKey, std::string>& KeyOrder(Key key) const
    {
        // KeyCompare has to size m_key_order before this is called.
        std::optional<std::pair<CPubKey, std::string>>& order = m_key_order.at(key);
        if (!order) {
            const PubkeyProvider& provider = *m_keys.at(key).at(0);
            CPubKey pubkey;
            KeyOriginInfo info;
            // Derivation without private keys is tried first. The keys read from the text help
            // only where hardened steps need them, and m_out is null when a script is decoded.
            if (provider.DerivePubKey(0, g_empty_signing_provider, pubkey, info) ||
                (m_out && provider.DerivePubKey(0, *m_out, pubkey, info))) {
                order.emplace(pubkey, std::string{});
            } else {
                order.emplace(CPubKey{}, provider.ToText(PubkeyTextStyle::PLAIN));
            }
        }
        return *order;
    }

    // Runs parallel to m_keys; an entry without a value has not been computed yet.
    mutable std::vector<std::optional<std::pair<CPubKey, std::string>>> m_key_order;
};

// --- Text parser -----------------------------------------------------------------------------------------------------

enum class MsTask : uint8_t {
    // The first two read text, COMMA and CLOSE_BRACKET expect one character, THRESH reads a
    // separator and either goes on or builds, and the others combine finished nodes without
    // touching the text.
    WRAPPED_EXPR, EXPR, ALT, SWAP, CHECK, DUP_IF, VERIFY, NON_ZERO, ZERO_NOTEQUAL, WRAP_U, WRAP_T,
    AND_N, AND_V, AND_B, ANDOR, OR_B, OR_C, OR_D, OR_I, THRESH, COMMA, CLOSE_BRACKET,
};

struct MsStep {
    MsTask task;
    // Used by THRESH alone: n counts the arguments scheduled so far and k is the threshold.
    int64_t n{-1};
    int64_t k{-1};
};

/** Hex of exactly size bytes running to the next ")"; consumes it and the bracket. */
std::optional<std::vector<unsigned char>> MsHashArgument(Span& in, size_t size)
{
    const int len = script::FindNextChar(in, ')');
    // Two characters make a byte, so sha256 wants 64 of them and hash160 wants 40. On failure in
    // is not advanced.
    if (len < 0 || static_cast<size_t>(len) != 2 * size) return std::nullopt;
    const std::string_view hex = MsView(in.first(static_cast<size_t>(len)));
    if (!IsHexString(hex)) return std::nullopt;
    in = in.subspan(static_cast<size_t>(len) + 1);
    return ParseHexBytes(hex);
}

/** A decimal in [min, max] running to the next terminator; consumes it and the terminator. */
std::optional<int64_t> MsNumberArgument(Span& in, char terminator, int64_t min, int64_t max)
{
    const int len = script::FindNextChar(in, terminator);
    if (len < 1) return std::nullopt;
    const std::optional<int64_t> value = ParseDecimal<int64_t>(MsView(in.first(static_cast<size_t>(len))));
    // Both bounds are inclusive.
    if (!value || *value < min || *value > max) return std::nullopt;
    in = in.subspan(static_cast<size_t>(len) + 1);
    return value;
}

// Replaces the last two nodes by one, so constructed must hold at least two, the first argument
// below the second.
void MsCombineTwo(MiniscriptScriptContext ctx, Fragment fragment, std::vector<MsRef>& constructed)
{
    miniscript::MiniscriptCombineLastTwo(ctx, fragment, constructed, false);
}

void MsWrap(MiniscriptScriptContext ctx, Fragment fragment, std::vector<MsRef>& constructed)
{
    std::vector<MsRef> subs;
    // Works in place on the top of constructed: the wrapped node moves under its wrapper and the
    // number of nodes stays the same.
    subs.push_back(std::move(constructed.back()));
    constructed.back() = std::make_unique<MsNode>(ctx, fragment, std::move(subs));
}

/** The two- and three-argument combinators: keyword, build task and its script share beyond its arguments. */
struct MsCombinator {
    std::string_view keyword;
    MsTask task;
    // Counts the opcodes plus one byte for each argument after the first. andor has OP_NOTIF,
    // OP_ELSE and OP_ENDIF and two further arguments, hence 5; and_n has one more opcode for its
    // implied 0 and one argument less, hence 5 too.
    size_t size;
    int args;
};
// The opening bracket belongs to the keyword, so a longer name with the same start does not match.
constexpr MsCombinator MS_COMBINATORS[] = {
    {"andor(", MsTask::ANDOR, 5, 3}, {"and_n(", MsTask::AND_N, 5, 2}, {"and_b(", MsTask::AND_B, 2, 2},
    {"and_v(", MsTask::AND_V, 1, 2}, {"or_b(", MsTask::OR_B, 2, 2},   {"or_c(", MsTask::OR_C, 3, 2},
    {"or_d(", MsTask::OR_D, 4, 2},   {"or_i(", MsTask::OR_I, 4, 2},
};

/** One leaf or combinator at the front of in; false when the text is no miniscript. */
bool MsParseExpression(Span& in, const MiniscriptKeyParser& keys, std::vector<MsStep>& todo,
                       std::vector<MsRef>& constructed, size_t& script_size)
{
    using script::Const;
    const MiniscriptScriptContext ctx = keys.ScriptContextOf();
    const bool tapscript = keys.IsTapscript();
    const auto leaf = [&](MsRef node, size_t size) {
        constructed.push_back(std::move(node));
        script_size += size;
        return true;
    };
    // Skips the key and its bracket. With checked set, the node is wrapped at once, since pk(K)
    // stands for c:pk_k(K) and pkh(K) for c:pk_h(K).
    const auto key_leaf = [&](Fragment fragment, bool checked, size_t size) {
        const auto key = keys.ParseKeyArgument(in);
        if (!key) return false;
        in = in.subspan(key->second + 1);
        constructed.push_back(std::make_unique<MsNode>(ctx, fragment, std::vector<uint32_t>{key->first}));
        if (checked) MsWrap(ctx, miniscript::FRAG_CHECK, constructed);
        script_size += size;
        return true;
    };
    // Adds no size: the single opcode is the byte already counted for this expression.
    if (Const("0", in)) return leaf(std::make_unique<MsNode>(ctx, miniscript::FRAG_FALSE), 0);
    if (Const("1", in)) return leaf(std::make_unique<MsNode>(ctx, miniscript::FRAG_TRUE), 0);
    // In P2WSH the script is a 34-byte key push and OP_CHECKSIG, 35 bytes with one already
    // counted. An x-only key is one byte shorter.
    if (Const("pk(", in)) return key_leaf(miniscript::FRAG_PK_K, true, tapscript ? 33 : 34);
    // OP_DUP, OP_HASH160, the 21-byte hash push, OP_EQUALVERIFY and OP_CHECKSIG are 25 bytes, one
    // of them already counted.
    if (Const("pkh(", in)) return key_leaf(miniscript::FRAG_PK_H, true, 24);
    if (Const("pk_k(", in)) return key_leaf(miniscript::FRAG_PK_K, false, tapscript ? 32 : 33);
    if (Const("pk_h(", in)) return key_leaf(miniscript::FRAG_PK_H, false, 23);
    for (const auto& [keyword, fragment, size] :
         {std::tuple<std::string_view, Fragment, size_t>{"sha256(", miniscript::FRAG_SHA256, 32},
          {"ripemd160(", miniscript::FRAG_RIPEMD160, 20}, {"hash256(", miniscript::FRAG_HASH256, 32},
          {"hash160(", miniscript::FRAG_HASH160, 20}}) {
        if (Const(keyword, in)) {
            auto hash = MsHashArgument(in, size);
            if (!hash) return false;
            // A 32-byte hash gives OP_SIZE, the two-byte push of 32, OP_EQUALVERIFY, the hash
            // opcode, a 33-byte push and OP_EQUAL: 39 bytes, one already counted. A 20-byte hash
            // is 12 shorter.
            return leaf(std::make_unique<MsNode>(ctx, fragment, std::move(*hash)), size == 32 ? 38 : 26);
        }
    }
    for (const auto& [keyword, fragment] : {std::pair<std::string_view, Fragment>{"after(", miniscript::FRAG_AFTER},
                                            {"older(", miniscript::FRAG_OLDER}}) {
        if (Const(keyword, in)) {
            // Zero is refused, and so are values with bit 31 set, which for a relative lock would
            // switch the check off.
            const auto value = MsNumberArgument(in, ')', 1, 0x7FFFFFFF);
            if (!value) return false;
            // Only the number is added, as the timelock opcode is the byte already counted.
            return leaf(std::make_unique<MsNode>(ctx, fragment, static_cast<uint32_t>(*value)), MsNumberPushSize(*value));
        }
    }
    if (Const("multi(", in)) return keys.ParseMultiArguments(in, false, script_size, constructed);
    if (Const("multi_a(", in)) return keys.ParseMultiArguments(in, true, script_size, constructed);
    if (Const("thresh(", in)) {
        const auto k = MsNumberArgument(in, ',', 1, std::numeric_limits<int64_t>::max());
        if (!k) return false;
        // Pushed below the argument, so it runs once that argument is finished. The count starts
        // at 1 for the argument scheduled here.
        todo.push_back({MsTask::THRESH, 1, *k});
        todo.push_back({MsTask::WRAPPED_EXPR});
        // The push of k and the final OP_EQUAL; the byte already counted passes to the first
        // argument.
        script_size += MsNumberPushSize(*k) + 1;
        return true;
    }
    for (const MsCombinator& c : MS_COMBINATORS) {
        if (!Const(c.keyword, in)) continue;
        // The stack runs backwards, so the build step goes in first. For and_b the steps come off
        // as expression, comma, expression, closing bracket, AND_B.
        todo.push_back({c.task});
        todo.push_back({MsTask::CLOSE_BRACKET});
        for (int i = 0; i < c.args; ++i) {
            if (i > 0) todo.push_back({MsTask::COMMA});
            todo.push_back({MsTask::WRAPPED_EXPR});
        }
        script_size += c.size;
        return true;
    }
    return false;
}

/** The wrapper prefix of in ("av:" ...), as steps; false for a bad prefix. */
bool MsParseWrappers(Span& in, MiniscriptScriptContext ctx, std::vector<MsStep>& todo, std::vector<MsRef>& constructed,
                     size_t& script_size)
{
    size_t colon = 0;
    if (in.size() > 1) {
        // Starts at 1, so a leading colon is no prefix. The scan ends at the first character that
        // is not a small letter, so for and_v(v:pk(K),1) it stops at the underscore and never
        // reaches the colon of an argument.
        for (size_t j = 1; j < in.size(); ++j) {
            if (in[j] == ':') {
                colon = j;
                break;
            }
            if (in[j] < 'a' || in[j] > 'z') break;
        }
    }
    // No prefix is not an error; nothing is consumed.
    if (colon == 0) return true;
    // The letters are pushed from left to right and taken off from the right, so in av:X the v
    // wraps X first and the a goes around it.
    for (size_t j = 0; j < colon; ++j) {
        const char c = in[j];
        // v: turns a B expression into a V one and does not accept V, so two in a row can never be
        // valid.
        if (c == 'v' && j > 0 && in[j - 1] == 'v') return false;
        switch (c) {
        case 'a': todo.push_back({MsTask::ALT}); script_size += 2; break;
        case 's': todo.push_back({MsTask::SWAP}); script_size += 1; break;
        case 'c': todo.push_back({MsTask::CHECK}); script_size += 1; break;
        case 'd': todo.push_back({MsTask::DUP_IF}); script_size += 3; break;
        case 'j': todo.push_back({MsTask::NON_ZERO}); script_size += 4; break;
        case 'n': todo.push_back({MsTask::ZERO_NOTEQUAL}); script_size += 1; break;
        // Its size depends on how the inner expression ends, so it is added when the step runs.
        case 'v': todo.push_back({MsTask::VERIFY}); break;
        case 'u': todo.push_back({MsTask::WRAP_U}); script_size += 4; break;
        case 't': todo.push_back({MsTask::WRAP_T}); script_size += 1; break;
        case 'l':
            // or_i(0, X): its first branch is there before X is read.
            constructed.push_back(std::make_unique<MsNode>(ctx, miniscript::FRAG_FALSE));
            // For ll:X constructed holds 0, 0, X; the first OR_I joins the upper two and the
            // second puts the lower 0 in front, which gives or_i(0,or_i(0,X)).
            todo.push_back({MsTask::OR_I});
            script_size += 4;
            break;
        default: return false;
        }
    }
    in = in.subspan(colon + 1);
    return true;
}

/** The miniscript tree of the whole text, or null. Works left to right on explicit stacks: no recursion. */
MsRef MiniscriptFromText(Span in, const MiniscriptKeyParser& keys)
{
    const MiniscriptScriptContext ctx = keys.ScriptContextOf();
    const size_t limit = miniscript::ScriptSizeLimit(ctx);
    std::vector<MsStep> todo{{MsTask::WRAPPED_EXPR}};
    std::vector<MsRef> constructed;
    // Each expression still to be read is charged one byte in advance, this one for the root. The
    // sizes added elsewhere are therefore one byte less than the script of a leaf.
    size_t script_size = 1;
    while (!todo.empty()) {
        // Checked before each step, so text that grows too large is dropped early instead of being
        // built in full.
        if (script_size > limit) return {};
        const MsStep step = todo.back();
        todo.pop_back();
        switch (step.task) {
        case MsTask::WRAPPED_EXPR:
            if (!MsParseWrappers(in, ctx, todo, constructed, script_size)) return {};
            // Goes on top of the wrapper steps, so the expression is built before they are applied
            // to it.
            todo.push_back({MsTask::EXPR});
            break;
        case MsTask::EXPR:
            if (!MsParseExpression(in, keys, todo, constructed, script_size)) return {};
            break;
        case MsTask::ALT: MsWrap(ctx, miniscript::FRAG_ALT, constructed); break;
        case MsTask::SWAP: MsWrap(ctx, miniscript::FRAG_SWAP, constructed); break;
        case MsTask::CHECK: MsWrap(ctx, miniscript::FRAG_CHECK, constructed); break;
        case MsTask::DUP_IF: MsWrap(ctx, miniscript::FRAG_DUPIF, constructed); break;
        case MsTask::NON_ZERO: MsWrap(ctx, miniscript::FRAG_NONZERO, constructed); break;
        case MsTask::ZERO_NOTEQUAL: MsWrap(ctx, miniscript::FRAG_ZERONOTEQUAL, constructed); break;
        case MsTask::VERIFY:
            // An expression that ends in OP_VERIFY-able opcode absorbs it; others get one more byte.
            if (constructed.back()->type << "x"_mst) script_size += 1;
            MsWrap(ctx, miniscript::FRAG_VERIFY, constructed);
            break;
        case MsTask::WRAP_U:
            // u:X is or_i(X,0), so the 0 is added after X; for l:X it was added before.
            constructed.push_back(std::make_unique<MsNode>(ctx, miniscript::FRAG_FALSE));
            MsCombineTwo(ctx, miniscript::FRAG_OR_I, constructed);
            break;
        case MsTask::WRAP_T:
            constructed.push_back(std::make_unique<MsNode>(ctx, miniscript::FRAG_TRUE));
            MsCombineTwo(ctx, miniscript::FRAG_AND_V, constructed);
            break;
        case MsTask::AND_V: MsCombineTwo(ctx, miniscript::FRAG_AND_V, constructed); break;
        case MsTask::AND_B: MsCombineTwo(ctx, miniscript::FRAG_AND_B, constructed); break;
        case MsTask::OR_B: MsCombineTwo(ctx, miniscript::FRAG_OR_B, constructed); break;
        case MsTask::OR_C: MsCombineTwo(ctx, miniscript::FRAG_OR_C, constructed); break;
        case MsTask::OR_D: MsCombineTwo(ctx, miniscript::FRAG_OR_D, constructed); break;
        case MsTask::OR_I: MsCombineTwo(ctx, miniscript::FRAG_OR_I, constructed); break;
        case MsTask::AND_N:
        case MsTask::ANDOR: {
            // and_n(X,Y) is andor(X,Y,0), so the third argument is supplied here and both build
            // the same node.
            if (step.task == MsTask::AND_N) constructed.push_back(std::make_unique<MsNode>(ctx, miniscript::FRAG_FALSE));
            std::vector<MsRef> subs(3);
            // The last argument lies on top, so filling from the end restores the written order.
            for (size_t i = 3; i-- > 0;) {
                subs[i] = std::move(constructed.back());
                constructed.pop_back();
            }
            constructed.push_back(std::make_unique<MsNode>(ctx, miniscript::FRAG_ANDOR, std::move(subs)));
            break;
        }
        case MsTask::THRESH:
            if (script::Const(",", in)) {
                // The step is scheduled again with one more argument. thresh(2,A,B,C) counts 1, 2,
                // 3 and then takes three nodes at the closing bracket.
                todo.push_back({MsTask::THRESH, step.n + 1, step.k});
                todo.push_back({MsTask::WRAPPED_EXPR});
                // One byte for the OP_ADD and one in advance for the new argument.
                script_size += 2;
            } else if (script::Const(")", in)) {
                // The number of arguments is known only at the closing bracket, so k is compared
                // here and not when it is read.
                if (step.k > step.n) return {};
                std::vector<MsRef> subs(static_cast<size_t>(step.n));
                for (size_t i = subs.size(); i-- > 0;) {
                    subs[i] = std::move(constructed.back());
                    constructed.pop_back();
                }
                constructed.push_back(std::make_unique<MsNode>(ctx, miniscript::FRAG_THRESH, std::move(subs),
                                                               static_cast<uint32_t>(step.k)));
            } else {
                return {};
            }
            break;
        case MsTask::COMMA:
            if (!script::Const(",", in)) return {};
            break;
        case MsTask::CLOSE_BRACKET:
            if (!script::Const(")", in)) return {};
            break;
        }
    }
    // A finished text leaves one node and no characters; trailing text makes the whole input no
    // miniscript.
    if (constructed.size() != 1 || !in.empty()) return {};
    MsRef node = std::move(constructed[0]);
    // Compares the keys through KeyCompare. It must run before the sanity checks, as
    // duplicate_keys without a value counts as a refusal in MsRefusal.
    node->MarkDuplicateKeys(keys);
    return node;
}

// --- Printer ---------------------------------------------------------------------------------------------------------

/**
 * The text of a node under construction. Wrapper letters only ever go in front, so they are collected back to front
 * in prefix_rev (with the ":" that ends them first): a chain of any length costs one append per letter.
 */
struct MsText {
    std::string prefix_rev; //!< the wrapper letters and their ":", reversed; empty for a node that is no wrapper
    std::string body;       //!< the text after the wrapper prefix

    bool IsWrapper() const { return !prefix_rev.empty(); }
    std::string Full() &&
    {
        // Reverses the letters: pk(K) wrapped in v and then a has :va collected and prints
        // av:pk(K).
        std::string text(prefix_rev.rbegin(), prefix_rev.rend());
        return text + body;
    }
    static MsText Plain(std::string text) { return MsText{{}, std::move(text)}; }
    /** The letter in front of the child's text: "l:" + child, or the letter joined to the child's own letters. */
    static MsText Wrap(char letter, MsText&& child)
    {
        // A child without wrappers gets the colon first, which ends up behind all letters once
        // reversed.
        if (!child.IsWrapper()) child.prefix_rev = ":";
        child.prefix_rev += letter;
        return std::move(child);
    }
};

/** The text of a tree; key_text(index) gives a key's text or nothing, which leaves the whole text empty. */
template <typename KeyTextFn>
std::optional<std::string> MiniscriptToText(const MsNode& root, const KeyTextFn& key_text)
{
    using namespace miniscript;
    // subs holds the finished texts of the children of node. A node that returns nothing makes the
    // whole evaluation return nothing, as happens for a key without text.
    auto result = TreeEvalMaybe<MsText>(root, [&](const MsNode& node, std::span<MsText> subs) -> std::optional<MsText> {
        const auto key_call = [&](const char* name, uint32_t key) -> std::optional<MsText> {
            const std::optional<std::string> text = key_text(key);
            if (!text) return std::nullopt;
            return MsText::Plain(std::string{name} + "(" + *text + ")");
        };
        const auto args = [&](std::string text, std::span<MsText> children) {
            for (size_t i = 0; i < children.size(); ++i) text += (i ? "," : "") + std::move(children[i]).Full();
            return MsText::Plain(text + ")");
        };
        const auto keys_list = [&](const char* name) -> std::optional<MsText> {
            std::string text = std::string{name} + "(" + std::to_string(node.k);
            for (const uint32_t key : node.keys) {
                const std::optional<std::string> k = key_text(key);
                if (!k) return std::nullopt;
                text += "," + *k;
            }
            return MsText::Plain(text + ")");
        };
        const auto hash = [&](const char* name) { return MsText::Plain(std::string{name} + "(" + EncodeHex(node.data) + ")"); };
        switch (node.fragment) {
        case FRAG_FALSE: return MsText::Plain("0");
        case FRAG_TRUE: return MsText::Plain("1");
        case FRAG_PK_K: return key_call("pk_k", node.keys[0]);
        case FRAG_PK_H: return key_call("pk_h", node.keys[0]);
        case FRAG_OLDER: return MsText::Plain("older(" + std::to_string(node.k) + ")");
        case FRAG_AFTER: return MsText::Plain("after(" + std::to_string(node.k) + ")");
        case FRAG_SHA256: return hash("sha256");
        case FRAG_HASH256: return hash("hash256");
        case FRAG_RIPEMD160: return hash("ripemd160");
        case FRAG_HASH160: return hash("hash160");
        case FRAG_ALT: return MsText::Wrap('a', std::move(subs[0]));
        case FRAG_SWAP: return MsText::Wrap('s', std::move(subs[0]));
        case FRAG_CHECK:
            // The reverse of what the parser does for pk( and pkh(. The key is read from the child
            // node, and the text already made for the child is dropped.
            if (node.subs[0]->fragment == FRAG_PK_K) return key_call("pk", node.subs[0]->keys[0]);
            if (node.subs[0]->fragment == FRAG_PK_H) return key_call("pkh", node.subs[0]->keys[0]);
            return MsText::Wrap('c', std::move(subs[0]));
        case FRAG_DUPIF: return MsText::Wrap('d', std::move(subs[0]));
        case FRAG_VERIFY: return MsText::Wrap('v', std::move(subs[0]));
        case FRAG_NONZERO: return MsText::Wrap('j', std::move(subs[0]));
        case FRAG_ZERONOTEQUAL: return MsText::Wrap('n', std::move(subs[0]));
        case FRAG_AND_V:
            // and_v(X,1) is what t:X builds, so it is printed in the short form.
            if (node.subs[1]->fragment == FRAG_TRUE) return MsText::Wrap('t', std::move(subs[0]));
            return args("and_v(", subs);
        case FRAG_AND_B: return args("and_b(", subs);
        case FRAG_OR_B: return args("or_b(", subs);
        case FRAG_OR_C: return args("or_c(", subs);
        case FRAG_OR_D: return args("or_d(", subs);
        case FRAG_OR_I:
            // Tested before u, so or_i(0,0) is printed as l:0.
            if (node.subs[0]->fragment == FRAG_FALSE) return MsText::Wrap('l', std::move(subs[1]));
            if (node.subs[1]->fragment == FRAG_FALSE) return MsText::Wrap('u', std::move(subs[0]));
            return args("or_i(", subs);
        case FRAG_ANDOR:
            // With 0 as the third argument the node is written as and_n, leaving that 0 out.
            if (node.subs[2]->fragment == FRAG_FALSE) return args("and_n(", subs.first(2));
            return args("andor(", subs);
        case FRAG_THRESH: return args("thresh(" + std::to_string(node.k) + ",", subs);
        case FRAG_MULTI:
            assert(!IsTapscript(node.context));
            return keys_list("multi");
        case FRAG_MULTI_A:
            assert(IsTapscript(node.context));
            return keys_list("multi_a");
        }
        // Each fragment returns from the switch, so this is reached only for a value outside of
        // those listed.
        assert(false);
        return std::nullopt;
    });
    if (!result) return std::nullopt;
    return std::move(*result).Full();
}

// --- Descriptor class ------------------------------------------------------------------------------------------------

class MiniscriptDescriptor final : public DescriptorImpl
{
public:
    // keys must be ordered so that entry i is the key that index i in node stands for.
    MiniscriptDescriptor(PubkeyProviders keys, MsRef node) : DescriptorImpl(std::move(keys), "?"), m_node{std::move(node)} {}

    std::optional<int64_t> OutputScriptSize() const override { return static_cast<int64_t>(m_node->script_size); }
    std::optional<int64_t> MaxSpendSize(bool) const override
    {
        const std::optional<uint32_t> size = m_node->GetWitnessSize();
        if (!size) return std::nullopt;
        return *size;
    }
    std::optional<int64_t> MaxSpendStackItems() const override
    {
        const std::optional<uint32_t> items = m_node->GetStackSize();
        if (!items) return std::nullopt;
        return *items;
    }
    std::vector<CScript> BuildScripts(std::span<const CPubKey> keys, std::span<const CScript>,
                                      FlatSigningProvider& out) const override
    {
        const bool tapscript = miniscript::IsTapscript(m_node->context);
        // Skips the parity byte of the 33-byte key.
        const auto x_only = [&](uint32_t i) { return std::span<const unsigned char>{keys[i].begin() + 1, 32}; };
        // In tapscript the hash is taken over the 32 bytes pushed for a key, not over the
        // compressed form, so that it agrees with the hash a pk_h fragment puts into the script.
        const auto key_id = [&](uint32_t i) { return tapscript ? CKeyID{Hash160(x_only(i))} : keys[i].GetID(); };
        // Filed under the id that the script shows, so that the key can be found again from a hash
        // in it.
        for (uint32_t i = 0; i < keys.size(); ++i) out.pubkeys.emplace(key_id(i), keys[i]);
        const auto key_bytes = [&](uint32_t i) {
            if (tapscript) return std::vector<unsigned char>(x_only(i).begin(), x_only(i).end());
            return std::vector<unsigned char>(keys[i].begin(), keys[i].end());
        };
        const auto key_hash = [&](uint32_t i) {
            const CKeyID id = key_id(i);
            return std::vector<unsigned char>(id.begin(), id.end());
        };
        return {m_node->ToScript(key_bytes, key_hash)};
    }
    bool ToTextAs(const SigningProvider* provider, std::string& out, DescriptorTextForm form,
                  const DescriptorCache*) const override
    {
        const bool priv = form == DescriptorTextForm::PRIVATE;
        const auto key_text = [&](uint32_t i) -> std::optional<std::string> {
            if (!priv) return m_pubkey_args.at(i)->ToText(PubkeyTextStyle::PLAIN);
            std::string text;
            // A single key without a private text makes the call fail for the whole descriptor,
            // and out is not touched.
            if (!provider || !m_pubkey_args.at(i)->ToPrivateText(*provider, text)) return std::nullopt;
            return text;
        };
        const std::optional<std::string> text = MiniscriptToText(*m_node, key_text);
        if (!text) return false;
        out = *text;
        return true;
    }
    std::unique_ptr<DescriptorImpl> Clone() const override
    {
        // The descriptor owns its tree, so a clone needs a deep copy of it.
        return std::make_unique<MiniscriptDescriptor>(ClonePubkeyArgs(), m_node->DeepCopy());
    }

private:
    const MsRef m_node;
};

/** Fragments whose scripts use OP_IF or OP_NOTIF. */
bool MsIsConditional(Fragment fragment)
{
    using namespace miniscript;
    // and_n is an ANDOR node and the wrappers l and u are OR_I nodes, so these are covered as
    // well.
    return fragment == FRAG_DUPIF || fragment == FRAG_NONZERO || fragment == FRAG_OR_C || fragment == FRAG_OR_D ||
           fragment == FRAG_OR_I || fragment == FRAG_ANDOR;
}

/** Why a parsed miniscript is refused: the text of its first unsound part and the reason. */
std::string MsRefusal(const MsNode& root, const MiniscriptKeyParser& parser)
{
    const MsNode* bad = root.FirstNonSaneNode();
    // With no unsound part the tree as a whole is the subject; for a sane root that leads to the
    // last return.
    if (!bad) bad = &root;
    // Keys are printed through their public text, so private keys from the input do not get into
    // the message.
    std::string error = MiniscriptToText(*bad, [&](uint32_t key) { return parser.KeyText(key); }).value_or("");
    if (!bad->IsValid()) return error + " is invalid";
    if (!root.IsSane()) {
        error += " is not sane";
        if (!(bad->type << "m"_mst)) return error + ": malleable witnesses exist";
        // Asked of the root only, because a part without a signature can be fine inside an
        // expression that demands one elsewhere.
        if (bad == &root && !(bad->type << "s"_mst)) return error + ": witnesses without signature exist";
        if (!(bad->type << "k"_mst)) return error + ": contains mixes of timelocks expressed in blocks and seconds";
        if (!bad->duplicate_keys.has_value() || *bad->duplicate_keys) return error + ": contains duplicate public keys";
        if (!bad->WithinLimits()) return error + ": needs witnesses that may exceed resource limits";
        return error;
    }
    // The root is sane here, so of the two conditions under which ParseMiniscriptExpression calls
    // this, the missing satisfaction is left.
    return error + " is not satisfiable";
}

} // namespace

// Has three outcomes: no value when the text is no miniscript, an empty list when it is refused
// with error set, and otherwise one descriptor per multipath alternative.
std::optional<std::vector<DescriptorPtr>> ParseMiniscriptExpression(uint32_t& key_exp_index, std::span<const char> expr,
                                                                    ParseScriptContext ctx, FlatSigningProvider& out,
                                                                    std::string& error)
{
    const MiniscriptScriptContext ms_ctx =
        ctx == ParseScriptContext::P2WSH ? MiniscriptScriptContext::P2WSH : MiniscriptScriptContext::TAPSCRIPT;
    MiniscriptKeyParser parser(&out, nullptr, ms_ctx, key_exp_index);
    MsRef node = MiniscriptFromText(expr, parser);
    // Asked before node, as a bad key also leaves the tree null and its message would be lost.
    if (!parser.m_key_error.empty()) {
        error = std::move(parser.m_key_error);
        return std::vector<DescriptorPtr>{};
    }
    if (!node) return std::nullopt;
    // Contexts other than P2WSH were parsed as tapscript, so text in a wrong place gets this
    // message only if it parses as a miniscript.
    if (ctx != ParseScriptContext::P2WSH && ctx != ParseScriptContext::P2TR) {
        error = "Miniscript expressions can only be used in wsh or tr.";
        return std::vector<DescriptorPtr>{};
    }
    if (miniscript::IsTapscript(ms_ctx)) {
        // Taproot outputs of this network cannot be spent through conditional opcodes.
        std::vector<const MsNode*> todo{node.get()};
        // Walks the tree with a stack of its own, so depth does not matter. The plain pointers
        // stay good because node owns the tree throughout.
        while (!todo.empty()) {
            const MsNode* n = todo.back();
            todo.pop_back();
            if (MsIsConditional(n->fragment)) {
                error = "OP_IF/OP_NOTIF is not allowed in Taproot miniscript under reduced-data (outputs would be "
                        "unspendable)";
                return std::vector<DescriptorPtr>{};
            }
            for (const MsRef& sub : n->subs) todo.push_back(sub.get());
        }
    }
    if (!node->IsSane() || !node->HasSatisfaction()) {
        error = MsRefusal(*node, parser);
        return std::vector<DescriptorPtr>{};
    }
    // A sane miniscript requires a signature, so it has at least one key.
    CHECK_NONFATAL(!parser.m_keys.empty());
    // Counts key expressions and not providers: a key with <0;1> advances the index by one.
    key_exp_index += static_cast<uint32_t>(parser.m_keys.size());
    size_t alternatives = 1;
    for (const PubkeyProviders& list : parser.m_keys) alternatives = std::max(alternatives, list.size());
    for (PubkeyProviders& list : parser.m_keys) {
        // With A/<0;1> and plain B there are two alternatives, so B is cloned and goes into both
        // descriptors. Lists of 2 and 3 do not fit together and are refused.
        if (list.size() == 1) {
            while (list.size() < alternatives) list.push_back(list[0]->Clone());
        } else if (list.size() != alternatives) {
            error = "Miniscript: Multipath derivation paths have mismatched lengths";
            return std::vector<DescriptorPtr>{};
        }
    }
    std::vector<DescriptorPtr> ret;
    for (size_t i = 0; i < alternatives; ++i) {
        PubkeyProviders keys;
        // Takes the i-th provider of each list in index order, which keeps the key indexes in the
        // tree valid. The provider is moved out, so each slot is used once.
        for (PubkeyProviders& list : parser.m_keys) keys.push_back(std::move(list[i]));
        // Each descriptor owns its tree, so all of them get a copy of the one that was parsed.
        ret.push_back(std::make_unique<MiniscriptDescriptor>(std::move(keys), node->DeepCopy()));
    }
    return ret;
}

DescriptorPtr InferMiniscriptDescriptor(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider)
{
    const MiniscriptScriptContext ms_ctx =
        ctx == ParseScriptContext::P2WSH ? MiniscriptScriptContext::P2WSH : MiniscriptScriptContext::TAPSCRIPT;
    // No text is parsed here, so there is no store for private keys, and the position 0 is not
    // used for numbering.
    MiniscriptKeyParser parser(nullptr, &provider, ms_ctx, 0);
    MsRef node = miniscript::MiniscriptFromScript(script, parser);
    // A script that decodes to an unsound miniscript is treated like one that does not decode.
    if (!node || !node->IsSane()) return nullptr;
    PubkeyProviders keys;
    for (PubkeyProviders& list : parser.m_keys) keys.push_back(std::move(list.at(0)));
    return std::make_unique<MiniscriptDescriptor>(std::move(keys), std::move(node));
}

} // namespace descriptors
