// Descriptor text to descriptor objects: the checksum, the functions of the language in their fixed order with the
// places each may appear, their arguments and limits, and the expansion of multipath keys into one descriptor per
// alternative.

#include <script/descriptor_impl.h>

#include <key_io.h>
#include <script/parsing.h>
#include <script/taprootbuilder.h>
#include <textformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>

namespace descriptors {

namespace {

using Span = std::span<const char>;

// Views the same characters without copying, so the result is valid only as long as the descriptor
// text it points into.
std::string_view SpanView(Span sp) { return std::string_view{sp.data(), sp.size()}; }
// Makes an owned copy, which lets an error message outlive the parsed text.
std::string SpanText(Span sp) { return std::string{sp.begin(), sp.end()}; }

// Counts all keys of multi() and sortedmulti(), in any context; the bare and P2SH limits below
// narrow it further.
constexpr uint32_t MAX_MULTISIG_KEYS = 20;
constexpr uint32_t MAX_MULTI_A_KEYS = 999;
// The error text in ParseMultisig spells out this 3 as a literal, so the two have to change
// together.
constexpr uint32_t MAX_BARE_MULTISIG_KEYS = 3;
// Consensus caps a pushed stack element at 520 bytes, and a P2SH redeem script is revealed as one
// such push; a larger script could never be spent.
constexpr int64_t MAX_P2SH_SCRIPT_SIZE = 520;
// Has to agree with MLDSA_POLICY_KEY_LIMIT in descriptor_mldsa.cpp, where the cache key is 12 x
// position + key index: a thirteenth key would collide with the first key of the next position.
constexpr uint32_t MAX_MLDSA_POLICY_KEYS = 12;

/** Gives every key with one provider copies up to max providers; false when a key has another count. */
bool AlignMultipath(std::vector<PubkeyProviders>& keys, size_t max)
{
    // Each list holds the alternatives of one key and must not be empty, since list[0] is what
    // gets cloned. With max 3, list sizes 1, 3, 1 all become 3, while sizes 2, 3 fail at the first
    // list.
    for (PubkeyProviders& list : keys) {
        if (list.size() == 1) {
            while (list.size() < max) list.push_back(list[0]->Clone());
        } else if (list.size() != max) {
            // Earlier lists may already have been extended at this point, so a caller has to drop
            // the keys on failure.
            return false;
        }
    }
    return true;
}

/** Provider i of every key, in key order (moved out). */
PubkeyProviders TakeAlternative(std::vector<PubkeyProviders>& keys, size_t i)
{
    // Needs AlignMultipath to have succeeded, or list[i] may not exist. Each i can be taken once
    // only: the moved-from slots are left null.
    PubkeyProviders providers;
    providers.reserve(keys.size());
    for (PubkeyProviders& list : keys) providers.push_back(std::move(list[i]));
    return providers;
}

/** The keys of a multi-key function after its threshold: "," KEY repeated until arg is empty. */
struct KeyArguments {
    // The outer index is the key's place in the argument list, the inner one its multipath
    // alternative.
    std::vector<PubkeyProviders> keys;
    // The largest inner list seen, which is also how many descriptors the function expands to. A
    // key without a multipath step has one alternative, hence the start value.
    size_t max_alternatives{1};
    // Bytes the keys take in one script, pushes included but threshold, key count and opcode left
    // out; ParseMultisig adds 3 for those.
    int64_t script_size{0};
};

// Consumes arg from the front and appends to result. An empty arg is a success with zero keys, so
// the callers check the count themselves.
bool ParseKeyArguments(uint32_t& key_exp_index, Span& arg, ParseScriptContext key_ctx, FlatSigningProvider& out,
                       std::string& error, const std::string& prefix, KeyArguments& result)
{
    // The loop condition also guarantees that arg[0] exists for the error message below.
    while (!arg.empty()) {
        if (!script::Const(",", arg)) {
            error = textformat::format("%sexpected ',', got '%c'", prefix, arg[0]);
            return false;
        }
        // Takes the text up to the next comma outside any brackets and moves arg past it, which
        // leaves arg either empty or at the comma the next round expects.
        const Span key_text = script::Expr(arg);
        std::string key_error;
        PubkeyProviders keys = ParseKeyExpression(key_exp_index, SpanView(key_text), key_ctx, out, key_error);
        if (keys.empty()) {
            error = prefix + key_error;
            return false;
        }
        // One more byte per key for its push opcode, so a compressed key counts 33 + 1 = 34. Only
        // the first alternative is counted, because a script contains one alternative of each key.
        result.script_size += static_cast<int64_t>(keys[0]->KeySize()) + 1;
        result.max_alternatives = std::max(result.max_alternatives, keys.size());
        result.keys.push_back(std::move(keys));
        // Advances once per key expression, not per alternative: all alternatives of a multipath
        // key share one index.
        ++key_exp_index;
    }
    return true;
}

// Parses the whole of arg as one key expression and calls make once per multipath alternative, so
// a key with two alternatives gives two descriptors in that order. An empty result means failure,
// with error prefixed by the function name.
template <typename Make>
std::vector<DescriptorPtr> SingleKeyDescriptors(uint32_t& key_exp_index, Span arg, ParseScriptContext key_ctx,
                                                FlatSigningProvider& out, std::string& error, std::string_view name,
                                                Make make)
{
    std::string key_error;
    PubkeyProviders keys = ParseKeyExpression(key_exp_index, SpanView(arg), key_ctx, out, key_error);
    if (keys.empty()) {
        error = textformat::format("%s(): %s", std::string{name}, key_error);
        return {};
    }
    ++key_exp_index;
    std::vector<DescriptorPtr> ret;
    for (std::unique_ptr<PubkeyProvider>& key : keys) ret.push_back(make(std::move(key)));
    return ret;
}

// Handles all four multisig functions: multi_a selects the tapscript forms and their higher key
// limit, sorted is passed on to the descriptor. The keys are parsed before the threshold is
// compared with their number, so a bad key is reported ahead of a threshold out of range.
std::vector<DescriptorPtr> ParseMultisig(uint32_t& key_exp_index, Span arg, ParseScriptContext ctx, bool multi_a,
                                         bool sorted, FlatSigningProvider& out, std::string& error)
{
    const Span threshold_text = script::Expr(arg);
    uint32_t threshold;
    if (!ParseUnsigned32(SpanView(threshold_text), &threshold)) {
        error = textformat::format("Multi threshold '%s' is not valid", SpanText(threshold_text));
        return {};
    }
    KeyArguments args;
    if (!ParseKeyArguments(key_exp_index, arg, multi_a ? ParseScriptContext::P2TR : ctx, out, error, "Multi: ", args)) {
        return {};
    }
    const size_t count = args.keys.size();
    const uint32_t max_keys = multi_a ? MAX_MULTI_A_KEYS : MAX_MULTISIG_KEYS;
    // Zero is possible here, as in multi(1), because ParseKeyArguments accepts an empty list.
    if (count == 0 || count > max_keys) {
        error = multi_a ? textformat::format(
                              "Cannot have %u keys in multi_a; must have between 1 and %d keys, inclusive", count,
                              max_keys)
                        : textformat::format(
                              "Cannot have %u keys in multisig; must have between 1 and %d keys, inclusive", count,
                              max_keys);
        return {};
    }
    if (threshold < 1) {
        error = textformat::format("Multisig threshold cannot be %d, must be at least 1", threshold);
        return {};
    }
    // Together with the checks above this leaves 1 <= threshold <= count <= 999, which is why the
    // cast to int further down cannot overflow.
    if (threshold > count) {
        error = textformat::format(
            "Multisig threshold cannot be larger than the number of keys; threshold is %d but only %u keys specified",
            threshold, count);
        return {};
    }
    // Applies only to a multisig that is itself the output script; with 4 to 20 keys it passes in
    // wsh() but stops here at top level.
    if (ctx == ParseScriptContext::TOP && count > MAX_BARE_MULTISIG_KEYS) {
        error = textformat::format("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys", count);
        return {};
    }
    // The 3 bytes are the threshold, the key count and OP_CHECKMULTISIG. Fifteen compressed keys
    // give 15 x 34 + 3 = 513 bytes and fit; sixteen give 547 and are refused.
    if (ctx == ParseScriptContext::P2SH && args.script_size + 3 > MAX_P2SH_SCRIPT_SIZE) {
        error = textformat::format("P2SH script is too large, %d bytes is larger than %d bytes", args.script_size + 3,
                                   MAX_P2SH_SCRIPT_SIZE);
        return {};
    }
    // Has to come before the loop below, which takes alternative i from every key.
    if (!AlignMultipath(args.keys, args.max_alternatives)) {
        error = "multi(): Multipath derivation paths have mismatched lengths";
        return {};
    }
    std::vector<DescriptorPtr> ret;
    // With a plain key A and a key B that has two alternatives, this builds one descriptor from A
    // and the first B, then one from a clone of A and the second B.
    for (size_t i = 0; i < args.max_alternatives; ++i) {
        PubkeyProviders keys = TakeAlternative(args.keys, i);
        const int k = static_cast<int>(threshold);
        ret.push_back(multi_a ? MakeMultiADescriptor(k, std::move(keys), sorted)
                              : MakeMultisigDescriptor(k, std::move(keys), sorted));
    }
    return ret;
}

// Follows the same steps as ParseMultisig, with its own limits. ParseScript calls it at top level
// only, and name serves both the error messages and the resulting descriptors.
std::vector<DescriptorPtr> ParseMlDsaPolicy(uint32_t& key_exp_index, Span arg, const std::string& name,
                                            OutputType type, FlatSigningProvider& out, std::string& error)
{
    const Span threshold_text = script::Expr(arg);
    uint32_t threshold;
    if (!ParseUnsigned32(SpanView(threshold_text), &threshold)) {
        error = textformat::format("%s(): threshold '%s' is not valid", name, SpanText(threshold_text));
        return {};
    }
    KeyArguments args;
    // The keys are read under the same context as those of wpkh() and mldsa().
    if (!ParseKeyArguments(key_exp_index, arg, ParseScriptContext::P2WPKH, out, error, name + "(): ", args)) return {};
    const size_t count = args.keys.size();
    if (count == 0 || count > MAX_MLDSA_POLICY_KEYS) {
        error = textformat::format("%s(): must have between 1 and %u keys, got %u", name, MAX_MLDSA_POLICY_KEYS, count);
        return {};
    }
    // Also keeps the narrowing to uint8_t below lossless, since count is at most 12 here.
    if (threshold < 1 || threshold > count) {
        error = textformat::format("%s(): threshold %u is not in 1..%u", name, threshold, count);
        return {};
    }
    if (!AlignMultipath(args.keys, args.max_alternatives)) {
        error = textformat::format("%s(): multipath derivation paths have mismatched lengths", name);
        return {};
    }
    std::vector<DescriptorPtr> ret;
    for (size_t i = 0; i < args.max_alternatives; ++i) {
        ret.push_back(MakeMldsaPolicyDescriptor(static_cast<uint8_t>(threshold), TakeAlternative(args.keys, i), type,
                                                name));
    }
    return ret;
}

// Reads the internal key, then an optional script tree, and returns one descriptor per multipath
// alternative. The tree is parsed without recursion over its braces: leaves are collected from
// left to right with their depths, and those two lists alone describe its shape.
std::vector<DescriptorPtr> ParseTaproot(uint32_t& key_exp_index, Span arg, FlatSigningProvider& out,
                                        std::string& error)
{
    const Span key_text = script::Expr(arg);
    std::string key_error;
    PubkeyProviders internal_keys =
        ParseKeyExpression(key_exp_index, SpanView(key_text), ParseScriptContext::P2TR, out, key_error);
    if (internal_keys.empty()) {
        error = "tr(): " + key_error;
        return {};
    }
    ++key_exp_index;
    // The internal key takes part in the maximum, so leaves with fewer alternatives than it are
    // either cloned up to its count or refused.
    size_t max_alternatives = internal_keys.size();
    std::vector<std::vector<DescriptorPtr>> leaves;
    std::vector<int> depths;
    if (!arg.empty()) {
        if (!script::Const(",", arg)) {
            error = textformat::format("tr: expected ',', got '%c'", arg[0]);
            return {};
        }
        // One flag per open brace: false while in its left branch, true in its right one.
        std::vector<bool> branches;
        // Each round reads one leaf with the braces around it. For {A,{B,C}}: A is read with one
        // open brace, the comma turns that flag to true, a second brace opens for B, and C ends
        // both branches, so two braces close. The depths are 1, 2, 2.
        while (true) {
            while (script::Const("{", arg)) {
                branches.push_back(false);
                // Checked at every opening brace, so an overlong run of braces stops at once and
                // no depth above the limit reaches the list.
                if (branches.size() > static_cast<size_t>(TAPROOT_MAX_TREE_DEPTH)) {
                    error = textformat::format("tr() supports at most %i nesting levels", TAPROOT_MAX_TREE_DEPTH);
                    return {};
                }
            }
            // Kept in a named variable because ParseScript takes its text by non-const reference
            // and consumes it.
            Span leaf_text = script::Expr(arg);
            // The P2TR context makes ParseScript refuse a nested tr(), sh() or wsh(), and error is
            // already set when it returns nothing.
            std::vector<DescriptorPtr> leaf = ParseScript(key_exp_index, leaf_text, ParseScriptContext::P2TR, out, error);
            if (leaf.empty()) return {};
            max_alternatives = std::max(max_alternatives, leaf.size());
            leaves.push_back(std::move(leaf));
            // The number of braces still open is the leaf's depth; a single leaf without braces
            // has depth 0.
            depths.push_back(static_cast<int>(branches.size()));
            // A finished right branch completes its parent, which may itself be a right branch, so
            // closing repeats until an unfinished left branch or the root is reached.
            while (!branches.empty() && branches.back()) {
                if (!script::Const("}", arg)) {
                    error = "tr(): expected '}' after script expression";
                    return {};
                }
                branches.pop_back();
            }
            // No open brace means the tree is complete, and arg, which is the inside of tr(), must
            // then be used up.
            if (branches.empty()) {
                if (arg.empty()) break;
                error = "tr(): expected ')' after script expression";
                return {};
            }
            if (!script::Const(",", arg)) {
                error = "tr(): expected ',' after script expression";
                return {};
            }
            // The comma ends the left branch of the innermost open brace; the next leaf or subtree
            // is its right one.
            branches.back() = true;
        }
    }
    // Malformed trees have returned an error by now, because the loop is left only once every
    // brace has closed after two branches. A failure here would mean a mistake in that loop, not
    // bad input.
    assert(TaprootBuilder::ValidDepths(depths));
    // Does for leaf descriptors what AlignMultipath does for keys: a leaf with one alternative is
    // cloned up to the maximum, and any other count must match it exactly.
    for (std::vector<DescriptorPtr>& leaf : leaves) {
        if (leaf.size() == 1) {
            while (leaf.size() < max_alternatives) leaf.push_back(leaf[0]->Clone());
        } else if (leaf.size() != max_alternatives) {
            error = "tr(): Multipath subscripts have mismatched lengths";
            return {};
        }
    }
    // A single internal key is exempt since it can be cloned. Two internal alternatives against
    // leaves with three fail here; two with no leaves pass, because the maximum is then 2.
    if (internal_keys.size() > 1 && internal_keys.size() != max_alternatives) {
        error = "tr(): Multipath internal key mismatches multipath subscripts lengths";
        return {};
    }
    while (internal_keys.size() < max_alternatives) internal_keys.push_back(internal_keys[0]->Clone());
    std::vector<DescriptorPtr> ret;
    for (size_t i = 0; i < max_alternatives; ++i) {
        std::vector<DescriptorPtr> alternative_leaves;
        alternative_leaves.reserve(leaves.size());
        for (std::vector<DescriptorPtr>& leaf : leaves) alternative_leaves.push_back(std::move(leaf[i]));
        // The leaves and the internal key are moved out, each alternative being used once, but
        // depths is passed unmoved because all alternatives have the same tree shape.
        ret.push_back(MakeTRDescriptor(std::move(internal_keys[i]), std::move(alternative_leaves), depths));
    }
    return ret;
}

/** sh() and wsh(): the inner expression must use the whole argument. */
template <typename Wrap>
std::vector<DescriptorPtr> ParseWrapped(uint32_t& key_exp_index, Span arg, ParseScriptContext inner_ctx,
                                        std::string_view name, FlatSigningProvider& out, std::string& error, Wrap wrap)
{
    // ParseScript advances arg, this function's own copy of the span, past the one expression it
    // reads. For sh(pkh(K),x) the rest is ",x", which the check below reports.
    std::vector<DescriptorPtr> inner = ParseScript(key_exp_index, arg, inner_ctx, out, error);
    if (inner.empty()) return {};
    if (!arg.empty()) {
        error = textformat::format("%s(): Unexpected text '%s' after the expression", std::string{name}, SpanText(arg));
        return {};
    }
    std::vector<DescriptorPtr> ret;
    // One wrapper per alternative of the inner expression, in the same order.
    for (DescriptorPtr& desc : inner) ret.push_back(wrap(std::move(desc)));
    return ret;
}

} // namespace

// Takes one expression off the front of sp and returns a descriptor per multipath alternative, or
// nothing with error set. It calls itself through ParseWrapped and ParseTaproot, with ctx telling
// where the expression stands. Text left in sp is for the caller to judge. A matching Func narrows
// expr to the text between the parentheses; without a match expr stays whole for the next test.
std::vector<DescriptorPtr> ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, ParseScriptContext ctx,
                                       FlatSigningProvider& out, std::string& error)
{
    using script::Func;
    using C = ParseScriptContext;
    Span expr = script::Expr(sp);
    const bool top = ctx == C::TOP;
    // The contexts whose scripts use the ECDSA opcodes, in contrast to tr().
    const bool classic = ctx == C::TOP || ctx == C::P2SH || ctx == C::P2WSH;

    if (Func("pk", expr)) {
        // Tapscript uses 32-byte x-only public keys, so the same pk() text gives a different
        // script inside tr().
        const bool xonly = ctx == C::P2TR;
        return SingleKeyDescriptors(key_exp_index, expr, ctx, out, error, "pk",
                                    [xonly](auto key) { return MakePKDescriptor(std::move(key), xonly); });
    }
    // The context is tested before Func so that expr is still whole when it does not fit: inside
    // tr(), pkh() then falls through to the miniscript parser instead of failing here.
    if (classic && Func("pkh", expr)) {
        return SingleKeyDescriptors(key_exp_index, expr, ctx, out, error, "pkh",
                                    [](auto key) { return MakePKHDescriptor(std::move(key)); });
    }
    if (Func("combo", expr)) {
        if (!top) {
            error = "Can only have combo() at top level";
            return {};
        }
        return SingleKeyDescriptors(key_exp_index, expr, C::TOP, out, error, "combo",
                                    [](auto key) { return MakeComboDescriptor(std::move(key)); });
    }
    for (const bool sorted : {false, true}) {
        if (Func(sorted ? "sortedmulti" : "multi", expr)) {
            if (!classic) {
                error = "Can only have multi/sortedmulti at top level, in sh(), or in wsh()";
                return {};
            }
            return ParseMultisig(key_exp_index, expr, ctx, false, sorted, out, error);
        }
    }
    for (const bool sorted : {false, true}) {
        if (Func(sorted ? "sortedmulti_a" : "multi_a", expr)) {
            if (ctx != C::P2TR) {
                error = "Can only have multi_a/sortedmulti_a inside tr()";
                return {};
            }
            return ParseMultisig(key_exp_index, expr, ctx, true, sorted, out, error);
        }
    }
    // Outside top level these names are not tried at all, so they get no message of their own and
    // end in the miniscript parser or the generic errors at the bottom.
    if (top) {
        for (const auto& [name, type] : {std::pair<const char*, OutputType>{"mldsa87", OutputType::MLDSA87},
                                         std::pair<const char*, OutputType>{"mldsa", OutputType::MLDSA44}}) {
            if (Func(name, expr)) {
                // The matched name is passed into the descriptor too, which keeps the two key
                // types apart in its text.
                return SingleKeyDescriptors(key_exp_index, expr, C::P2WPKH, out, error, name,
                                            [type, name](auto key) { return MakeMldsaDescriptor(std::move(key), type, name); });
            }
        }
        for (const auto& [name, type] : {std::pair<const char*, OutputType>{"mldsapolicy87", OutputType::MLDSA87},
                                         std::pair<const char*, OutputType>{"mldsapolicy", OutputType::MLDSA44}}) {
            if (Func(name, expr)) return ParseMlDsaPolicy(key_exp_index, expr, name, type, out, error);
        }
    }
    if (Func("wpkh", expr)) {
        if (ctx != C::TOP && ctx != C::P2SH) {
            error = "Can only have wpkh() at top level or inside sh()";
            return {};
        }
        // The key is parsed as P2WPKH even inside sh(), because the key rules come from the
        // witness program and not from its wrapper.
        return SingleKeyDescriptors(key_exp_index, expr, C::P2WPKH, out, error, "wpkh",
                                    [](auto key) { return MakeWPKHDescriptor(std::move(key)); });
    }
    if (Func("sh", expr)) {
        if (!top) {
            error = "Can only have sh() at top level";
            return {};
        }
        return ParseWrapped(key_exp_index, expr, C::P2SH, "sh", out, error,
                            [](DescriptorPtr inner) { return MakeSHDescriptor(std::move(inner)); });
    }
    if (Func("wsh", expr)) {
        // Nesting ends here: sh(wsh(...)) is accepted, while wsh() inside wsh() or tr() is
        // refused.
        if (ctx != C::TOP && ctx != C::P2SH) {
            error = "Can only have wsh() at top level or inside sh()";
            return {};
        }
        return ParseWrapped(key_exp_index, expr, C::P2WSH, "wsh", out, error,
                            [](DescriptorPtr inner) { return MakeWSHDescriptor(std::move(inner)); });
    }
    if (Func("addr", expr)) {
        if (!top) {
            error = "Can only have addr() at top level";
            return {};
        }
        // No key expression is involved, so key_exp_index stays as it is and there is exactly one
        // descriptor.
        const CTxDestination dest = DecodeAddress(SpanView(expr));
        if (!IsValidDestination(dest)) {
            error = "Address is not valid";
            return {};
        }
        std::vector<DescriptorPtr> ret;
        ret.push_back(MakeAddressDescriptor(dest));
        return ret;
    }
    if (Func("tr", expr)) {
        if (!top) {
            error = "Can only have tr at top level";
            return {};
        }
        return ParseTaproot(key_exp_index, expr, out, error);
    }
    if (Func("rawtr", expr)) {
        if (!top) {
            error = "Can only have rawtr at top level";
            return {};
        }
        // Splitting off the first expression turns a second argument, as in rawtr(K,x), into an
        // error about the number of keys rather than one about a malformed key.
        const Span key_text = script::Expr(expr);
        if (!expr.empty()) {
            error = "rawtr(): only one key expected.";
            return {};
        }
        return SingleKeyDescriptors(key_exp_index, key_text, C::P2TR, out, error, "rawtr",
                                    [](auto key) { return MakeRawTRDescriptor(std::move(key)); });
    }
    if (Func("raw", expr)) {
        if (!top) {
            error = "Can only have raw() at top level";
            return {};
        }
        // Only the hex form is checked before decoding; the opcodes in the bytes are not examined.
        if (!IsHexString(SpanView(expr))) {
            error = "Raw script is not hex";
            return {};
        }
        std::vector<DescriptorPtr> ret;
        ret.push_back(MakeRawDescriptor(CScript(ParseHexBytes(SpanView(expr)))));
        return ret;
    }
    // Comes last, so the functions above take precedence over miniscript fragments of the same
    // name. A result that holds a value ends the parse even if its list is empty; only one without
    // a value goes on to the errors below.
    if (auto miniscript = ParseMiniscriptExpression(key_exp_index, expr, ctx, out, error)) return std::move(*miniscript);
    if (ctx == C::P2SH) {
        error = "A function is needed within P2SH";
    } else if (ctx == C::P2WSH) {
        error = "A function is needed within P2WSH";
    } else {
        error = textformat::format("'%s' is not a valid descriptor function", SpanText(expr));
    }
    return {};
}

} // namespace descriptors

// Entry point for a whole descriptor text: checksum first, then one top-level expression that has
// to use up everything. The result is empty on failure. Since out is handed to the key parser
// before the rest of the text has been checked, its contents count only when the result is not
// empty.
std::vector<std::unique_ptr<Descriptor>> ParseDescriptors(std::string_view text, FlatSigningProvider& out,
                                                          std::string& error, bool require_checksum)
{
    std::span<const char> sp{text.data(), text.size()};
    if (!CheckDescriptorChecksum(sp, require_checksum, error)) return {};
    // Shared by reference through the whole recursion, so key expressions are numbered from 0 in
    // the order they appear in the text.
    uint32_t key_exp_index = 0;
    std::vector<descriptors::DescriptorPtr> parsed =
        descriptors::ParseScript(key_exp_index, sp, descriptors::ParseScriptContext::TOP, out, error);
    if (parsed.empty()) return {};
    // ParseScript stops at the end of the first expression, so pk(K),x arrives here with ",x" left
    // over.
    if (!sp.empty()) {
        // A caller that reports the error must have something to report.
        error = textformat::format("Unexpected text '%s' after the expression", std::string{sp.begin(), sp.end()});
        return {};
    }
    std::vector<std::unique_ptr<Descriptor>> ret;
    ret.reserve(parsed.size());
    // Each pointer is moved and converted to the public Descriptor type on its own, as a vector of
    // one pointer type does not convert to a vector of another.
    for (descriptors::DescriptorPtr& desc : parsed) ret.push_back(std::move(desc));
    return ret;
}
