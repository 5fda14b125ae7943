#ifndef ORRINDEL_SCRIPT_MINISCRIPT_H
#define ORRINDEL_SCRIPT_MINISCRIPT_H

#include <prevector.h>
#include <script/script.h>
#include <util/check.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

/**
 * Miniscript: the structured subset of the script language used for P2WSH witness scripts and taproot leaves.
 * This header holds the vocabulary (fragments, contexts, types), the type rules, script lengths, the decomposition
 * of a script into the elements the decoder reads, and the candidate witness stacks of satisfaction. Everything
 * here is a pure function or a plain value; nothing keeps shared state.
 */
namespace miniscript {

/** The 27 node kinds. The number indexes every per-fragment table; never renumber. */
enum Fragment : uint32_t {
    FRAG_FALSE = 0,        //!< OP_0
    FRAG_TRUE = 1,         //!< OP_1
    FRAG_PK_K = 2,         //!< push of key
    FRAG_PK_H = 3,         //!< OP_DUP OP_HASH160 push(key hash) OP_EQUALVERIFY
    FRAG_OLDER = 4,        //!< push(k) OP_CHECKSEQUENCEVERIFY
    FRAG_AFTER = 5,        //!< push(k) OP_CHECKLOCKTIMEVERIFY
    FRAG_SHA256 = 6,       //!< OP_SIZE 32 OP_EQUALVERIFY OP_SHA256 push(h) OP_EQUAL
    FRAG_HASH256 = 7,      //!< as FRAG_SHA256 with OP_HASH256
    FRAG_RIPEMD160 = 8,    //!< as FRAG_SHA256 with OP_RIPEMD160
    FRAG_HASH160 = 9,      //!< as FRAG_SHA256 with OP_HASH160
    FRAG_ALT = 10,         //!< a: OP_TOALTSTACK [X] OP_FROMALTSTACK
    FRAG_SWAP = 11,        //!< s: OP_SWAP [X]
    FRAG_CHECK = 12,       //!< c: [X] OP_CHECKSIG
    FRAG_DUPIF = 13,       //!< d: OP_DUP OP_IF [X] OP_ENDIF
    FRAG_VERIFY = 14,      //!< v: [X] OP_VERIFY, or X's last opcode in its VERIFY form
    FRAG_NONZERO = 15,     //!< j: OP_SIZE OP_0NOTEQUAL OP_IF [X] OP_ENDIF
    FRAG_ZERONOTEQUAL = 16, //!< n: [X] OP_0NOTEQUAL
    FRAG_AND_V = 17,       //!< [X] [Y]
    FRAG_AND_B = 18,       //!< [X] [Y] OP_BOOLAND
    FRAG_OR_B = 19,        //!< [X] [Y] OP_BOOLOR
    FRAG_OR_C = 20,        //!< [X] OP_NOTIF [Y] OP_ENDIF
    FRAG_OR_D = 21,        //!< [X] OP_IFDUP OP_NOTIF [Y] OP_ENDIF
    FRAG_OR_I = 22,        //!< OP_IF [X] OP_ELSE [Y] OP_ENDIF
    FRAG_ANDOR = 23,       //!< [X] OP_NOTIF [Z] OP_ELSE [Y] OP_ENDIF
    FRAG_THRESH = 24,      //!< [X1] ([Xi] OP_ADD)... push(k) OP_EQUAL
    FRAG_MULTI = 25,       //!< push(k) keys push(n) OP_CHECKMULTISIG (P2WSH only)
    FRAG_MULTI_A = 26,     //!< key OP_CHECKSIG (key OP_CHECKSIGADD)... push(k) OP_NUMEQUAL (tapscript only)
};

/** The script a node is built for: a version-0 witness script or a taproot leaf. */
enum class MiniscriptScriptContext : uint32_t {
    P2WSH = 0,
    TAPSCRIPT = 1,
};

/** True for TAPSCRIPT, false for P2WSH; any other value is a fatal assertion. */
bool IsTapscript(MiniscriptScriptContext ms_ctx);

inline constexpr uint32_t MAX_PUBKEYS_PER_MULTISIG = 20;
inline constexpr uint32_t MAX_PUBKEYS_PER_MULTI_A = 999;

/** FRAG_OLDER: bit 22 of k set means a time-based relative lock. */
inline constexpr uint32_t MINISCRIPT_RELATIVE_TIME_FLAG = 0x400000;
/** FRAG_AFTER: k at or above this is a time, below it a height. */
inline constexpr uint32_t MINISCRIPT_LOCKTIME_THRESHOLD = 500000000;

/**
 * A set of the 19 property letters B V K W z o n d u e f s m x g h i j k (bit 0 = B). The empty type means
 * "not valid miniscript". Written in code as the letters with the suffix _mst ("Bdu"_mst).
 */
class Type
{
    uint32_t m_flags;

    constexpr explicit Type(uint32_t flags) noexcept : m_flags{flags} {}

public:
    /** The letters in bit order; a literal may use only these. */
    static constexpr char LETTERS[] = "BVKWzonduefsmxghijk";

    static constexpr Type FromBits(uint32_t flags) noexcept { return Type{flags & ((1U << 19) - 1)}; }

    constexpr uint32_t Bits() const noexcept { return m_flags; }
    /** Union. */
    constexpr Type operator|(Type x) const noexcept { return Type{m_flags | x.m_flags}; }
    /** Intersection. */
    constexpr Type operator&(Type x) const noexcept { return Type{m_flags & x.m_flags}; }
    /** Whether this type has every letter of x. */
    constexpr bool operator<<(Type x) const noexcept { return (x.m_flags & ~m_flags) == 0; }
    /** This type when c holds, else the empty type. */
    constexpr Type When(bool c) const noexcept { return Type{c ? m_flags : 0}; }
    constexpr bool operator==(const Type&) const noexcept = default;
    constexpr auto operator<=>(const Type&) const noexcept = default;
};

/** The type literal; a letter outside Type::LETTERS does not compile. */
consteval Type operator""_mst(const char* c, size_t len)
{
    uint32_t flags = 0;
    for (size_t i = 0; i < len; ++i) {
        uint32_t bit = 0;
        for (; bit < 19; ++bit) {
            if (Type::LETTERS[bit] == c[i]) break;
        }
        if (bit == 19) throw std::logic_error("unknown miniscript type letter");
        flags |= uint32_t{1} << bit;
    }
    return Type::FromBits(flags);
}

/** The letters of t in bit order ("Bdu"). */
std::string TypeLetters(Type t);

/**
 * The type of a node from its fragment and its children's types (x, y, z: the first three, empty where absent;
 * child_types: every child's type, filled only for FRAG_THRESH). The arguments are checked first (data, k,
 * children, keys); a failed check throws NonFatalCheckError. A fragment above 26 is a fatal assertion.
 */
Type ComputeType(Fragment fragment, Type x, Type y, Type z, const std::vector<Type>& child_types, uint32_t k,
                 size_t data_size, size_t n_subs, size_t n_keys, MiniscriptScriptContext ms_ctx);

/**
 * The empty type when e has none of K, V, B, W; otherwise e, after its letters passed the consistency checks
 * (each failure throws NonFatalCheckError, which marks a wrong type rule).
 */
Type SanitizeType(Type e);

/** The largest script a valid node may have: 3600 bytes in P2WSH, 2321482 in tapscript. */
inline constexpr size_t MINISCRIPT_P2WSH_SCRIPT_LIMIT = 3600;
inline constexpr size_t MINISCRIPT_TAPSCRIPT_SCRIPT_LIMIT = 2321482;
size_t ScriptSizeLimit(MiniscriptScriptContext ctx);

/**
 * The exact serialized length of a node's script from its own fields and its children's total length
 * (first_child_type: empty without children). A fragment above 26 is a fatal assertion.
 */
size_t MiniscriptFragmentScriptLen(Fragment fragment, Type first_child_type, size_t children_size, uint32_t k,
                                   size_t n_subs, size_t n_keys, MiniscriptScriptContext ctx);

/**
 * The push data of one decomposed element. Keys and hashes (up to 33 bytes) are held inline, so decomposing a
 * script does not allocate once per push.
 */
using MiniscriptPushData = prevector<33, unsigned char>;
/** One decomposed element: the opcode and its push data (empty for opcodes that push nothing). */
using MiniscriptOpcode = std::pair<opcodetype, MiniscriptPushData>;

/**
 * The elements of a script in reverse order (element 0 is the last opcode), with OP_1..OP_16 carrying their value
 * as one data byte and the four VERIFY opcodes split into base opcode and OP_VERIFY. Absent when the script does
 * not parse, has a non-minimal push, or writes a VERIFY-capable opcode followed by a separate OP_VERIFY.
 */
std::optional<std::vector<MiniscriptOpcode>> MiniscriptDecomposeScript(const CScript& script);

/** The number an element pushes (minimal encoding, at most 4 bytes), or nothing. Never throws. */
std::optional<int64_t> MiniscriptParseScriptNumber(const MiniscriptOpcode& element);

/** Whether a candidate stack can be used. MAYBE ranks below YES in every choice. */
enum class Availability : uint32_t {
    NO = 0,
    YES = 1,
    MAYBE = 2,
};

/**
 * A candidate witness stack with the bookkeeping the choice rules need. Invariant: when available is NO the
 * stack is empty, size is the largest value and the flags are false.
 */
struct MiniscriptInputStack {
    Availability available = Availability::YES;
    bool has_sig = false;    //!< holds a signature
    bool malleable = false;  //!< a third party could turn it into another valid stack
    bool non_canon = false;  //!< uses a construction a canonical satisfaction never needs
    uint64_t size = 0;       //!< serialized witness size: each element's length plus one length byte
    std::vector<std::vector<unsigned char>> stack; //!< the elements, bottom first

    MiniscriptInputStack() = default;

    /** One element, available, size = length + 1. */
    static MiniscriptInputStack FromElement(std::vector<unsigned char> bytes);
    static MiniscriptInputStack CopyFrom(const MiniscriptInputStack& other) { return other; }
    static MiniscriptInputStack MoveFrom(MiniscriptInputStack& other) { return std::move(other); }

    MiniscriptInputStack& SetAvailability(Availability a);
    MiniscriptInputStack& SetWithSig();
    MiniscriptInputStack& SetNonCanon();
    MiniscriptInputStack& SetMalleable(bool x = true);
};

/** a's elements followed by b's (b on top), sizes added, flags joined, availability the weaker of the two. */
MiniscriptInputStack Concat(MiniscriptInputStack a, MiniscriptInputStack b);
/** The better of two alternatives (availability, then signatures, malleability and size); a wins ties. */
MiniscriptInputStack Choose(MiniscriptInputStack a, MiniscriptInputStack b);

/**
 * Choose(Concat(a, x), Concat(b, y)), building only the chosen one: a is taken when chosen, b, x and y are
 * copied. The satisfaction tables use it so that an entry is not copied for a candidate that loses.
 */
MiniscriptInputStack ChooseConcat(MiniscriptInputStack&& a, const MiniscriptInputStack& x,
                                  const MiniscriptInputStack& b, const MiniscriptInputStack& y);

inline MiniscriptInputStack operator+(MiniscriptInputStack a, MiniscriptInputStack b) { return Concat(std::move(a), std::move(b)); }
inline MiniscriptInputStack operator|(MiniscriptInputStack a, MiniscriptInputStack b) { return Choose(std::move(a), std::move(b)); }

/** One empty element: YES, size 1. */
extern const MiniscriptInputStack STACK_EMPTY_ITEM;
/** 32 zero bytes, malleable: YES, size 33. */
extern const MiniscriptInputStack STACK_32_ZERO_BYTES;
/** The single byte 0x01: YES, size 2. */
extern const MiniscriptInputStack STACK_ONE;
/** No elements: YES, size 0. */
extern const MiniscriptInputStack STACK_NOTHING;
/** Unavailable. */
extern const MiniscriptInputStack STACK_UNAVAILABLE;

/** An optional unsigned bound. */
struct OptionalBound {
    bool valid = false;
    uint32_t value = 0;

    constexpr OptionalBound() = default;
    constexpr OptionalBound(uint32_t v) : valid{true}, value{v} {} // NOLINT: a plain number is a valid bound

    /** Both valid: the sum (wrapping); else invalid. */
    friend constexpr OptionalBound operator+(OptionalBound a, OptionalBound b)
    {
        if (!a.valid || !b.valid) return {};
        return OptionalBound{a.value + b.value};
    }
    /** The larger valid bound; an invalid operand yields the other. */
    friend constexpr OptionalBound operator|(OptionalBound a, OptionalBound b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return OptionalBound{std::max(a.value, b.value)};
    }
    constexpr bool operator==(const OptionalBound&) const = default;
};

/**
 * The stack-size change of a piece of script: net_drop = size before minus size after; peak_extra = the largest
 * size while it runs minus the size after.
 */
struct StackChange {
    bool valid = false;
    int32_t net_drop = 0;
    int32_t peak_extra = 0;

    constexpr StackChange() = default;
    constexpr StackChange(int32_t drop, int32_t extra) : valid{true}, net_drop{drop}, peak_extra{extra} {}

    /** a's script, then b's. Invalid (with zero fields) unless both are valid. */
    friend constexpr StackChange operator+(StackChange a, StackChange b)
    {
        if (!a.valid || !b.valid) return {};
        return StackChange{a.net_drop + b.net_drop, std::max(b.peak_extra, a.peak_extra + b.net_drop)};
    }
    /** Field-wise maximum of the valid operands; an invalid operand yields the other. */
    friend constexpr StackChange operator|(StackChange a, StackChange b)
    {
        if (!a.valid) return b;
        if (!b.valid) return a;
        return StackChange{std::max(a.net_drop, b.net_drop), std::max(a.peak_extra, b.peak_extra)};
    }
    constexpr bool operator==(const StackChange&) const = default;
};

// ---------------------------------------------------------------------------------------------------------------
// Node records and resource analysis
// ---------------------------------------------------------------------------------------------------------------

/** Op-count bounds: non-push opcodes of the script, and the CHECKMULTISIG keys a (dis)satisfaction executes. */
struct OpCounts {
    uint32_t count = 0;
    OptionalBound sat;  //!< invalid when there is no satisfaction
    OptionalBound dsat; //!< invalid when there is no dissatisfaction
};

/** Stack-size bounds over the satisfactions and the dissatisfactions. */
struct StackBounds {
    StackChange sat;
    StackChange dsat;
};

/** Witness-size bounds (elements with their one-byte length prefixes). */
struct WitnessBounds {
    OptionalBound sat;
    OptionalBound dsat;
};

/** Signature and key element sizes of a context (length byte included). */
inline uint32_t MiniscriptSigElementSize(MiniscriptScriptContext ctx) { return IsTapscript(ctx) ? 66 : 73; }
inline uint32_t MiniscriptKeyElementSize(MiniscriptScriptContext ctx) { return IsTapscript(ctx) ? 33 : 34; }

inline constexpr uint32_t MINISCRIPT_P2WSH_MAX_OPS = 201;
inline constexpr uint32_t MINISCRIPT_P2WSH_MAX_STACK = 100;
inline constexpr uint32_t MINISCRIPT_TAPSCRIPT_MAX_STACK = 1000;

/** The best dissatisfaction and satisfaction of one node. */
struct SatisfactionPair {
    MiniscriptInputStack nsat;
    MiniscriptInputStack sat;
};

template <typename Key>
struct MiniscriptNode;

template <typename Key>
using MiniscriptNodeRef = std::unique_ptr<MiniscriptNode<Key>>;

/**
 * A post-order walk without recursion. up(node, results of its children in child order) gives the node's result
 * or nothing, which ends the walk with nothing. The child results are handed over as a span the step may move
 * from. Node is MiniscriptNode<Key> or const MiniscriptNode<Key>.
 */
template <typename Result, typename Node, typename Up>
std::optional<Result> TreeEvalMaybe(Node& root, Up up)
{
    struct Entry {
        Node* node;
        size_t entered;
    };
    std::vector<Entry> stack{{&root, 0}};
    std::vector<Result> results;
    while (!stack.empty()) {
        Entry& top = stack.back();
        Node& node = *top.node;
        if (top.entered < node.subs.size()) {
            Node* child = node.subs[top.entered].get();
            ++top.entered;
            stack.push_back({child, 0});
            continue;
        }
        Assert(results.size() >= node.subs.size());
        const size_t first = results.size() - node.subs.size();
        std::optional<Result> r{up(node, std::span<Result>{results.data() + first, node.subs.size()})};
        if (!r) return std::nullopt;
        results.erase(results.begin() + first, results.end());
        results.push_back(std::move(*r));
        stack.pop_back();
    }
    Assert(results.size() >= 1);
    CHECK_NONFATAL(results.size() == 1);
    return std::move(results[0]);
}

/** TreeEvalMaybe for an up that always gives a result. */
template <typename Result, typename Node, typename Up>
Result TreeEval(Node& root, Up up)
{
    return std::move(*TreeEvalMaybe<Result>(root, [&](Node& node, std::span<Result> subs) -> std::optional<Result> {
        return std::optional<Result>{std::in_place, up(node, subs)};
    }));
}

/**
 * A key context: what the decoder, the duplicate-key check and the script writer need to know of a key type.
 * ScriptContextOf() names the script being read; KeyFromPushBytes(first, last) gives a key from a 32- or 33-byte
 * push (first and last are byte pointers); KeyFromHashBytes(first, last) the key whose 20-byte hash that is; KeyCompare(a, b) is the strict order the
 * duplicate-key check uses. Contexts are passed as const references; one that records refusals does so through
 * a pointer or a mutable member.
 */
template <typename Ctx>
concept MiniscriptKeyContext = requires(const Ctx& ctx, const unsigned char* it,
                                        const typename Ctx::Key& key) {
    { ctx.ScriptContextOf() } -> std::same_as<MiniscriptScriptContext>;
    { ctx.KeyFromPushBytes(it, it) } -> std::same_as<std::optional<typename Ctx::Key>>;
    { ctx.KeyFromHashBytes(it, it) } -> std::same_as<std::optional<typename Ctx::Key>>;
    { ctx.KeyCompare(key, key) } -> std::convertible_to<bool>;
};

/**
 * One miniscript node. Built once, bottom-up, from complete children: the bounds, type and script length are
 * computed at construction and never change; only duplicate_keys is written later (MarkDuplicateKeys). A node
 * owns its children exclusively and frees a tree of any depth without recursion. Not copyable (DeepCopy makes an
 * independent tree). Const methods may be called concurrently; MarkDuplicateKeys needs exclusive access.
 */
template <typename Key>
struct MiniscriptNode {
    using Ref = MiniscriptNodeRef<Key>;

    const Fragment fragment;
    const uint32_t k = 0;
    const std::vector<Key> keys;
    const std::vector<unsigned char> data;
    std::vector<Ref> subs;
    const MiniscriptScriptContext context;

    const OpCounts op_counts;
    const StackBounds stack_bounds;
    const WitnessBounds witness_bounds;
    const Type type;
    const size_t script_size;
    std::optional<bool> duplicate_keys;

    MiniscriptNode(MiniscriptScriptContext ctx, Fragment frag, std::vector<Ref> sub, std::vector<Key> key,
                   std::vector<unsigned char> arg, uint32_t val)
        : fragment{frag}, k{val}, keys{std::move(key)}, data{std::move(arg)}, subs{std::move(sub)}, context{ctx},
          op_counts{CountOps()}, stack_bounds{CountStackSize()}, witness_bounds{CountWitnessSize()},
          type{FragmentType()}, script_size{ScriptLength()}
    {
    }
    MiniscriptNode(MiniscriptScriptContext ctx, Fragment frag, uint32_t val = 0)
        : MiniscriptNode(ctx, frag, {}, {}, {}, val) {}
    MiniscriptNode(MiniscriptScriptContext ctx, Fragment frag, std::vector<Ref> sub, uint32_t val = 0)
        : MiniscriptNode(ctx, frag, std::move(sub), {}, {}, val) {}
    MiniscriptNode(MiniscriptScriptContext ctx, Fragment frag, std::vector<Key> key, uint32_t val = 0)
        : MiniscriptNode(ctx, frag, {}, std::move(key), {}, val) {}
    MiniscriptNode(MiniscriptScriptContext ctx, Fragment frag, std::vector<unsigned char> arg)
        : MiniscriptNode(ctx, frag, {}, {}, std::move(arg), 0) {}

    MiniscriptNode(const MiniscriptNode&) = delete;
    MiniscriptNode& operator=(const MiniscriptNode&) = delete;

    ~MiniscriptNode()
    {
        // Grandchildren move up into this node's list before a child is freed, so no destructor below recurses.
        while (!subs.empty()) {
            Ref child = std::move(subs.back());
            subs.pop_back();
            while (!child->subs.empty()) {
                subs.push_back(std::move(child->subs.back()));
                child->subs.pop_back();
            }
        }
    }

    /** BKW: 1 when the expression leaves an element on the stack (type B, K or W). */
    uint32_t Bkw() const { return (type << "B"_mst) || (type << "K"_mst) || (type << "W"_mst) ? 1 : 0; }

    /** A type and a script within the context's length limit. */
    bool IsValid() const { return type != ""_mst && script_size <= ScriptSizeLimit(context); }
    /** Valid with type B: usable as a whole script. */
    bool IsValidTopLevel() const { return IsValid() && (type << "B"_mst); }

    /** Valid, and no satisfaction exceeds the context's op, stack or running-stack limits. */
    bool WithinLimits() const
    {
        if (!IsValid()) return false;
        if (IsTapscript(context)) {
            if (stack_bounds.sat.valid &&
                static_cast<uint32_t>(stack_bounds.sat.peak_extra) + Bkw() > MINISCRIPT_TAPSCRIPT_MAX_STACK) {
                return false;
            }
            return true;
        }
        if (op_counts.sat.valid && op_counts.count + op_counts.sat.value > MINISCRIPT_P2WSH_MAX_OPS) return false;
        if (stack_bounds.sat.valid &&
            static_cast<uint32_t>(stack_bounds.sat.net_drop) + Bkw() > MINISCRIPT_P2WSH_MAX_STACK) {
            return false;
        }
        return true;
    }

    /** Within limits, non-malleable, no mix of lock kinds, and checked free of duplicate keys. */
    bool IsSanePart() const
    {
        return WithinLimits() && (type << "m"_mst) && (type << "k"_mst) && duplicate_keys.has_value() &&
               !*duplicate_keys;
    }
    /** A sane whole script: valid B, sane as a part, and every satisfaction needs a signature. */
    bool IsSane() const { return IsValid() && (type << "B"_mst) && IsSanePart() && (type << "s"_mst); }
    bool HasSatisfaction() const { return stack_bounds.sat.valid; }

    /** Stack elements of a satisfaction, or nothing without one. */
    std::optional<uint32_t> GetStackSize() const
    {
        if (!stack_bounds.sat.valid) return std::nullopt;
        return static_cast<uint32_t>(stack_bounds.sat.net_drop) + Bkw();
    }
    /** The largest stack while a satisfaction runs, or nothing. */
    std::optional<uint32_t> GetExecStackSize() const
    {
        if (!stack_bounds.sat.valid) return std::nullopt;
        return static_cast<uint32_t>(stack_bounds.sat.peak_extra) + Bkw();
    }
    /** Opcodes a satisfaction executes, or nothing. */
    std::optional<uint32_t> GetOps() const
    {
        if (!op_counts.sat.valid) return std::nullopt;
        return op_counts.count + op_counts.sat.value;
    }
    /** Witness bytes of a satisfaction, or nothing. */
    std::optional<uint32_t> GetWitnessSize() const
    {
        if (!witness_bounds.sat.valid) return std::nullopt;
        return witness_bounds.sat.value;
    }

    /** Sets duplicate_keys on every node of the tree, ordering keys by ctx.KeyCompare. */
    template <typename Ctx>
    void MarkDuplicateKeys(const Ctx& ctx);

    /** The deepest, leftmost node that is not sane as a part while its children are; null when there is none. */
    const MiniscriptNode* FirstNonSaneNode() const
    {
        return TreeEval<const MiniscriptNode*>(*this, [](const MiniscriptNode& node, std::span<const MiniscriptNode*> subs) {
            for (const MiniscriptNode* s : subs) {
                if (s) return s;
            }
            return node.IsSanePart() ? static_cast<const MiniscriptNode*>(nullptr) : &node;
        });
    }

    /** An independent copy of the tree; its duplicate_keys are unset. */
    Ref DeepCopy() const
    {
        return TreeEval<Ref>(*this, [](const MiniscriptNode& node, std::span<Ref> subs) {
            std::vector<Ref> children;
            children.reserve(subs.size());
            for (Ref& s : subs) children.push_back(std::move(s));
            return std::make_unique<MiniscriptNode>(node.context, node.fragment, std::move(children), node.keys,
                                                    node.data, node.k);
        });
    }

    /**
     * The script of the tree, written in one pass without recursion. key_bytes(key) gives the bytes pushed for a
     * key, key_hash(key) the 20 bytes of its hash.
     */
    template <typename KeyBytesFn, typename KeyHashFn>
    CScript ToScript(const KeyBytesFn& key_bytes, const KeyHashFn& key_hash) const;

    /**
     * The root's best satisfaction and dissatisfaction from what the satisfier has (MiniscriptSatisfier), every
     * node's result checked against its type: a contradiction throws NonFatalCheckError. A caller with a script
     * from outside satisfies only trees that pass WithinLimits: the thresh and multi tables keep a whole stack
     * per entry, so an oversized tree can cost gigabytes, and it could never give a valid witness anyway.
     */
    template <typename Satisfier>
    SatisfactionPair ProduceWitness(const Satisfier& satisfier) const;

    /** Trees equal in fragment, k, keys, data, context and children. */
    bool operator==(const MiniscriptNode& other) const
    {
        // Walk both trees in step, without recursion.
        std::vector<std::pair<const MiniscriptNode*, const MiniscriptNode*>> todo{{this, &other}};
        while (!todo.empty()) {
            auto [a, b] = todo.back();
            todo.pop_back();
            if (a->fragment != b->fragment || a->k != b->k || a->keys != b->keys || a->data != b->data ||
                a->context != b->context || a->subs.size() != b->subs.size()) {
                return false;
            }
            for (size_t i = 0; i < a->subs.size(); ++i) todo.emplace_back(a->subs[i].get(), b->subs[i].get());
        }
        return true;
    }

private:
    /** The thresh table of a bound: entry j bounds the (dis)satisfactions with exactly j children satisfied. */
    template <typename Bound, typename Sat, typename Dsat>
    std::vector<Bound> ThreshTable(Bound zero, Sat sat_of, Dsat dsat_of, std::optional<Bound> add_after_first) const
    {
        std::vector<Bound> sats{zero};
        sats.reserve(subs.size() + 1);
        for (size_t i = 0; i < subs.size(); ++i) {
            const Bound sat = sat_of(*subs[i]);
            const Bound dsat = dsat_of(*subs[i]);
            // In place, from the top down, so that entry j - 1 still holds the previous round's value.
            sats.push_back(sats.back() + sat);
            for (size_t j = sats.size() - 2; j >= 1; --j) sats[j] = (sats[j] + dsat) | (sats[j - 1] + sat);
            sats[0] = sats[0] + dsat;
            if (add_after_first && i > 0) {
                for (Bound& b : sats) b = b + *add_after_first;
            }
        }
        return sats;
    }

    OpCounts CountOps() const
    {
        const auto x = [&] { return subs[0]->op_counts; };
        const auto y = [&] { return subs[1]->op_counts; };
        const auto z = [&] { return subs[2]->op_counts; };
        const uint32_t n = static_cast<uint32_t>(keys.size());
        switch (fragment) {
        case FRAG_TRUE: return {0, 0, {}};
        case FRAG_FALSE: return {0, {}, 0};
        case FRAG_PK_K: return {0, 0, 0};
        case FRAG_PK_H: return {3, 0, 0};
        case FRAG_OLDER:
        case FRAG_AFTER: return {1, 0, {}};
        case FRAG_SHA256:
        case FRAG_RIPEMD160:
        case FRAG_HASH256:
        case FRAG_HASH160: return {4, 0, {}};
        case FRAG_ALT: return {x().count + 2, x().sat, x().dsat};
        case FRAG_SWAP:
        case FRAG_CHECK:
        case FRAG_ZERONOTEQUAL: return {x().count + 1, x().sat, x().dsat};
        case FRAG_DUPIF: return {x().count + 3, x().sat, 0};
        case FRAG_VERIFY: return {x().count + ((subs[0]->type << "x"_mst) ? 1 : 0), x().sat, {}};
        case FRAG_NONZERO: return {x().count + 4, x().sat, 0};
        case FRAG_AND_V: return {x().count + y().count, x().sat + y().sat, {}};
        case FRAG_AND_B: return {x().count + y().count + 1, x().sat + y().sat, x().dsat + y().dsat};
        case FRAG_OR_B:
            return {x().count + y().count + 1, (x().sat + y().dsat) | (y().sat + x().dsat), x().dsat + y().dsat};
        case FRAG_OR_C: return {x().count + y().count + 2, x().sat | (y().sat + x().dsat), {}};
        case FRAG_OR_D: return {x().count + y().count + 3, x().sat | (y().sat + x().dsat), x().dsat + y().dsat};
        case FRAG_OR_I: return {x().count + y().count + 3, x().sat | y().sat, x().dsat | y().dsat};
        case FRAG_ANDOR:
            return {x().count + y().count + z().count + 3, (y().sat + x().sat) | (x().dsat + z().sat),
                    x().dsat + z().dsat};
        case FRAG_MULTI: return {1, n, n};
        case FRAG_MULTI_A: return {n + 1, 0, 0};
        case FRAG_THRESH: {
            uint32_t count = 0;
            for (const auto& s : subs) count += s->op_counts.count + 1;
            const std::vector<OptionalBound> sats = ThreshTable<OptionalBound>(
                OptionalBound{0}, [](const MiniscriptNode& c) { return c.op_counts.sat; },
                [](const MiniscriptNode& c) { return c.op_counts.dsat; }, std::nullopt);
            Assert(k < sats.size());
            return {count, sats[k], sats[0]};
        }
        }
        Assert(false);
        return {};
    }

    StackBounds CountStackSize() const
    {
        const auto x = [&] { return subs[0]->stack_bounds; };
        const auto y = [&] { return subs[1]->stack_bounds; };
        const auto z = [&] { return subs[2]->stack_bounds; };
        const StackChange push{-1, 0}, same{0, 0}, pop{1, 1}, pop2{2, 2}, invalid{};
        const int32_t n = static_cast<int32_t>(keys.size());
        const int32_t kk = static_cast<int32_t>(k);
        switch (fragment) {
        case FRAG_FALSE: return {invalid, push};
        case FRAG_TRUE: return {push, invalid};
        case FRAG_PK_K: return {push, push};
        case FRAG_PK_H: return {{0, 2}, {0, 2}};
        case FRAG_OLDER:
        case FRAG_AFTER: return {push, invalid};
        case FRAG_SHA256:
        case FRAG_RIPEMD160:
        case FRAG_HASH256:
        case FRAG_HASH160: return {{0, 2}, invalid};
        case FRAG_ALT:
        case FRAG_SWAP:
        case FRAG_ZERONOTEQUAL: return {x().sat, x().dsat};
        case FRAG_CHECK: return {x().sat + pop, x().dsat + pop};
        case FRAG_DUPIF: return {StackChange{0, 1} + x().sat, {0, 1}};
        case FRAG_VERIFY: return {x().sat + pop, invalid};
        case FRAG_NONZERO: return {StackChange{0, 1} + x().sat, {0, 1}};
        case FRAG_AND_V: return {x().sat + y().sat, invalid};
        case FRAG_AND_B: return {x().sat + y().sat + pop, x().dsat + y().dsat + pop};
        case FRAG_OR_B:
            return {((x().sat + y().dsat) | (x().dsat + y().sat)) + pop, x().dsat + y().dsat + pop};
        case FRAG_OR_C: return {(x().sat + pop) | (x().dsat + pop + y().sat), invalid};
        case FRAG_OR_D:
            return {(x().sat + push + pop) | (x().dsat + same + pop + y().sat), x().dsat + same + pop + y().dsat};
        case FRAG_OR_I: return {pop + (x().sat | y().sat), pop + (x().dsat | y().dsat)};
        case FRAG_ANDOR: return {(x().sat + pop + y().sat) | (x().dsat + pop + z().sat), x().dsat + pop + z().dsat};
        case FRAG_MULTI: return {{kk, kk + n + 2}, {kk, kk + n + 2}};
        case FRAG_MULTI_A: return {{n - 1, n}, {n - 1, n}};
        case FRAG_THRESH: {
            const std::vector<StackChange> sats = ThreshTable<StackChange>(
                StackChange{0, 0}, [](const MiniscriptNode& c) { return c.stack_bounds.sat; },
                [](const MiniscriptNode& c) { return c.stack_bounds.dsat; }, pop);
            return {sats[k] + push + pop, sats[0] + push + pop};
        }
        }
        Assert(false);
        return {};
    }

    WitnessBounds CountWitnessSize() const
    {
        const auto x = [&] { return subs[0]->witness_bounds; };
        const auto y = [&] { return subs[1]->witness_bounds; };
        const auto z = [&] { return subs[2]->witness_bounds; };
        const uint32_t sig = MiniscriptSigElementSize(context);
        const uint32_t key = MiniscriptKeyElementSize(context);
        const uint32_t n = static_cast<uint32_t>(keys.size());
        switch (fragment) {
        case FRAG_FALSE: return {{}, 0};
        case FRAG_TRUE:
        case FRAG_OLDER:
        case FRAG_AFTER: return {0, {}};
        case FRAG_PK_K: return {sig, 1};
        case FRAG_PK_H: return {sig + key, key + 1};
        case FRAG_SHA256:
        case FRAG_RIPEMD160:
        case FRAG_HASH256:
        case FRAG_HASH160: return {1 + 32, {}};
        case FRAG_ALT:
        case FRAG_SWAP:
        case FRAG_CHECK:
        case FRAG_ZERONOTEQUAL: return {x().sat, x().dsat};
        case FRAG_DUPIF: return {x().sat + 2, 1};
        case FRAG_VERIFY: return {x().sat, {}};
        case FRAG_NONZERO: return {x().sat, 1};
        case FRAG_AND_V: return {x().sat + y().sat, {}};
        case FRAG_AND_B: return {x().sat + y().sat, x().dsat + y().dsat};
        case FRAG_OR_B: return {(x().dsat + y().sat) | (x().sat + y().dsat), x().dsat + y().dsat};
        case FRAG_OR_C: return {x().sat | (x().dsat + y().sat), {}};
        case FRAG_OR_D: return {x().sat | (x().dsat + y().sat), x().dsat + y().dsat};
        case FRAG_OR_I: return {(x().sat + 2) | (y().sat + 1), (x().dsat + 2) | (y().dsat + 1)};
        case FRAG_ANDOR: return {(x().sat + y().sat) | (x().dsat + z().sat), x().dsat + z().dsat};
        case FRAG_MULTI: return {k * sig + 1, k + 1};
        case FRAG_MULTI_A: return {k * sig + n - k, n};
        case FRAG_THRESH: {
            const std::vector<OptionalBound> sats = ThreshTable<OptionalBound>(
                OptionalBound{0}, [](const MiniscriptNode& c) { return c.witness_bounds.sat; },
                [](const MiniscriptNode& c) { return c.witness_bounds.dsat; }, std::nullopt);
            Assert(k < sats.size());
            return {sats[k], sats[0]};
        }
        }
        Assert(false);
        return {};
    }

    Type FragmentType() const
    {
        std::vector<Type> child_types;
        if (fragment == FRAG_THRESH) {
            child_types.reserve(subs.size());
            for (const auto& s : subs) child_types.push_back(s->type);
        }
        const Type x = subs.size() > 0 ? subs[0]->type : ""_mst;
        const Type y = subs.size() > 1 ? subs[1]->type : ""_mst;
        const Type z = subs.size() > 2 ? subs[2]->type : ""_mst;
        return SanitizeType(ComputeType(fragment, x, y, z, child_types, k, data.size(), subs.size(), keys.size(), context));
    }

    size_t ScriptLength() const
    {
        size_t children_size = 0;
        for (const auto& s : subs) children_size += s->script_size;
        return MiniscriptFragmentScriptLen(fragment, subs.empty() ? ""_mst : subs[0]->type, children_size, k,
                                           subs.size(), keys.size(), context);
    }
};

template <typename Key>
template <typename Ctx>
void MiniscriptNode<Key>::MarkDuplicateKeys(const Ctx& ctx)
{
    // The sets hold pointers to the keys in the tree, which outlives the walk.
    struct Order {
        const Ctx* ctx;
        bool operator()(const Key* a, const Key* b) const { return ctx->KeyCompare(*a, *b); }
    };
    using KeySet = std::set<const Key*, Order>;
    // Per node: the keys of its sub-tree, or nothing once a key repeats.
    using Result = std::optional<KeySet>;
    TreeEval<Result>(*this, [&](MiniscriptNode& node, std::span<Result> subs) -> Result {
        if (node.duplicate_keys.has_value() && *node.duplicate_keys) return std::nullopt;
        for (const Result& sub : subs) {
            if (!sub) {
                node.duplicate_keys = true;
                return std::nullopt;
            }
        }
        // A wrapper adds no keys: its child's set is its own.
        if (node.keys.empty() && subs.size() == 1) {
            node.duplicate_keys = false;
            return std::move(subs[0]);
        }
        KeySet keys{Order{&ctx}};
        for (const Key& key : node.keys) keys.insert(&key);
        if (keys.size() != node.keys.size()) {
            node.duplicate_keys = true;
            return std::nullopt;
        }
        size_t total = node.keys.size();
        for (Result& sub : subs) {
            total += sub->size();
            // Merging the smaller set into the larger keeps the whole check near-linear.
            if (keys.size() < sub->size()) std::swap(keys, *sub);
            keys.merge(*sub);
            if (keys.size() != total) {
                node.duplicate_keys = true;
                return std::nullopt;
            }
        }
        node.duplicate_keys = false;
        return keys;
    });
}

template <typename Key>
template <typename KeyBytesFn, typename KeyHashFn>
CScript MiniscriptNode<Key>::ToScript(const KeyBytesFn& key_bytes, const KeyHashFn& key_hash) const
{
    CScript out;
    const auto push_bytes = [&](const auto& bytes) {
        out.PushData(std::span<const unsigned char>(bytes.data(), bytes.size()));
    };
    // Each entry is a node and how many of its children were written; ANDOR writes its children as X, Z, Y.
    struct Entry {
        const MiniscriptNode* node;
        size_t done;
    };
    std::vector<Entry> stack{{this, 0}};
    while (!stack.empty()) {
        Entry& top = stack.back();
        const MiniscriptNode& node = *top.node;
        const size_t n = node.subs.size();
        const bool is_tapscript = IsTapscript(node.context);
        if (top.done == 0) {
            switch (node.fragment) {
            case FRAG_FALSE: out.AppendOpcode(OP_0); break;
            case FRAG_TRUE: out.AppendOpcode(OP_1); break;
            case FRAG_PK_K: push_bytes(key_bytes(node.keys[0])); break;
            case FRAG_PK_H:
                out.AppendOpcode(OP_DUP).AppendOpcode(OP_HASH160);
                push_bytes(key_hash(node.keys[0]));
                out.AppendOpcode(OP_EQUALVERIFY);
                break;
            case FRAG_OLDER: out.PushInteger(node.k).AppendOpcode(OP_CHECKSEQUENCEVERIFY); break;
            case FRAG_AFTER: out.PushInteger(node.k).AppendOpcode(OP_CHECKLOCKTIMEVERIFY); break;
            case FRAG_SHA256:
            case FRAG_HASH256:
            case FRAG_RIPEMD160:
            case FRAG_HASH160:
                out.AppendOpcode(OP_SIZE).PushInteger(32).AppendOpcode(OP_EQUALVERIFY);
                out.AppendOpcode(node.fragment == FRAG_SHA256    ? OP_SHA256
                                 : node.fragment == FRAG_HASH256 ? OP_HASH256
                                 : node.fragment == FRAG_RIPEMD160 ? OP_RIPEMD160
                                                                   : OP_HASH160);
                push_bytes(node.data);
                out.AppendOpcode(OP_EQUAL);
                break;
            case FRAG_MULTI:
                CHECK_NONFATAL(!is_tapscript);
                out.PushInteger(node.k);
                for (const Key& key : node.keys) push_bytes(key_bytes(key));
                out.PushInteger(static_cast<int64_t>(node.keys.size())).AppendOpcode(OP_CHECKMULTISIG);
                break;
            case FRAG_MULTI_A:
                CHECK_NONFATAL(is_tapscript);
                for (size_t i = 0; i < node.keys.size(); ++i) {
                    push_bytes(key_bytes(node.keys[i]));
                    out.AppendOpcode(i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
                }
                out.PushInteger(node.k).AppendOpcode(OP_NUMEQUAL);
                break;
            case FRAG_ALT: out.AppendOpcode(OP_TOALTSTACK); break;
            case FRAG_SWAP: out.AppendOpcode(OP_SWAP); break;
            case FRAG_DUPIF: out.AppendOpcode(OP_DUP).AppendOpcode(OP_IF); break;
            case FRAG_NONZERO: out.AppendOpcode(OP_SIZE).AppendOpcode(OP_0NOTEQUAL).AppendOpcode(OP_IF); break;
            case FRAG_OR_I: out.AppendOpcode(OP_IF); break;
            default: break;
            }
        } else {
            // After the child written last (position done - 1 in writing order).
            const size_t i = top.done - 1;
            switch (node.fragment) {
            case FRAG_ALT: out.AppendOpcode(OP_FROMALTSTACK); break;
            case FRAG_CHECK: out.AppendOpcode(OP_CHECKSIG); break;
            case FRAG_DUPIF:
            case FRAG_NONZERO: out.AppendOpcode(OP_ENDIF); break;
            case FRAG_ZERONOTEQUAL: out.AppendOpcode(OP_0NOTEQUAL); break;
            case FRAG_VERIFY:
                if (node.subs[0]->type << "x"_mst) {
                    out.AppendOpcode(OP_VERIFY);
                } else {
                    // The child ends in an opcode with a VERIFY form; that form replaces it.
                    unsigned char& last = out.back();
                    switch (last) {
                    case OP_EQUAL: last = OP_EQUALVERIFY; break;
                    case OP_CHECKSIG: last = OP_CHECKSIGVERIFY; break;
                    case OP_CHECKMULTISIG: last = OP_CHECKMULTISIGVERIFY; break;
                    case OP_NUMEQUAL: last = OP_NUMEQUALVERIFY; break;
                    default: Assert(false);
                    }
                }
                break;
            case FRAG_AND_B:
                if (i == 1) out.AppendOpcode(OP_BOOLAND);
                break;
            case FRAG_OR_B:
                if (i == 1) out.AppendOpcode(OP_BOOLOR);
                break;
            case FRAG_OR_C: out.AppendOpcode(i == 0 ? OP_NOTIF : OP_ENDIF); break;
            case FRAG_OR_D:
                if (i == 0) {
                    out.AppendOpcode(OP_IFDUP).AppendOpcode(OP_NOTIF);
                } else {
                    out.AppendOpcode(OP_ENDIF);
                }
                break;
            case FRAG_OR_I: out.AppendOpcode(i == 0 ? OP_ELSE : OP_ENDIF); break;
            case FRAG_ANDOR: out.AppendOpcode(i == 0 ? OP_NOTIF : i == 1 ? OP_ELSE : OP_ENDIF); break;
            case FRAG_THRESH:
                if (i > 0) out.AppendOpcode(OP_ADD);
                if (i + 1 == n) out.PushInteger(node.k).AppendOpcode(OP_EQUAL);
                break;
            default: break;
            }
        }
        if (top.done < n) {
            const size_t pos = top.done;
            const size_t child = node.fragment == FRAG_ANDOR ? (pos == 0 ? 0 : pos == 1 ? 2 : 1) : pos;
            ++top.done;
            stack.push_back({node.subs[child].get(), 0});
        } else {
            stack.pop_back();
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Decoding from script
// ---------------------------------------------------------------------------------------------------------------

/** The decoder's pending work; see MiniscriptDecodeScript. */
enum class DecoderTask : uint32_t {
    TASK_ONE_EXPR = 0,
    TASK_EXPR = 1,
    TASK_W_EXPR = 2,
    TASK_MAKE_SWAP = 3,
    TASK_MAKE_ALT = 4,
    TASK_MAKE_CHECK = 5,
    TASK_MAKE_DUPIF = 6,
    TASK_MAKE_VERIFY = 7,
    TASK_MAKE_NONZERO = 8,
    TASK_MAKE_ZERONOTEQUAL = 9,
    TASK_TRY_AND_V = 10,
    TASK_MAKE_AND_V = 11,
    TASK_MAKE_AND_B = 12,
    TASK_MAKE_ANDOR = 13,
    TASK_MAKE_OR_B = 14,
    TASK_MAKE_OR_C = 15,
    TASK_MAKE_OR_D = 16,
    TASK_THRESH_NEXT = 17,
    TASK_THRESH_END = 18,
    TASK_AFTER_ENDIF = 19,
    TASK_AFTER_NOTIF = 20,
    TASK_AFTER_ELSE = 21,
};

/**
 * Replaces the last two constructed nodes P, C (C last) by fragment(C, P) when reverse, else fragment(P, C).
 * There must be at least two.
 */
template <typename Key>
void MiniscriptCombineLastTwo(MiniscriptScriptContext context, Fragment fragment,
                              std::vector<MiniscriptNodeRef<Key>>& constructed, bool reverse)
{
    MiniscriptNodeRef<Key> child = std::move(constructed.back());
    constructed.pop_back();
    std::vector<MiniscriptNodeRef<Key>> subs;
    if (reverse) {
        subs.push_back(std::move(child));
        subs.push_back(std::move(constructed.back()));
    } else {
        subs.push_back(std::move(constructed.back()));
        subs.push_back(std::move(child));
    }
    constructed.back() = std::make_unique<MiniscriptNode<Key>>(context, fragment, std::move(subs));
}

/**
 * Decodes one top-level (B) expression from decomposed elements (MiniscriptDecomposeScript order: last opcode
 * first), advancing in past what it used. Null when the elements are no miniscript; never throws for bad input.
 * Duplicate keys are marked on the result. The work stack is explicit, so any nesting depth is decoded.
 */
template <MiniscriptKeyContext Ctx>
MiniscriptNodeRef<typename Ctx::Key> MiniscriptDecodeScript(std::vector<MiniscriptOpcode>::const_iterator& in,
                                                            std::vector<MiniscriptOpcode>::const_iterator last,
                                                            const Ctx& ctx)
{
    using Key = typename Ctx::Key;
    using Node = MiniscriptNode<Key>;
    using Ref = MiniscriptNodeRef<Key>;
    struct Work {
        DecoderTask task;
        int64_t n;
        int64_t k;
    };
    const MiniscriptScriptContext ms_ctx = ctx.ScriptContextOf();
    std::vector<Work> to_parse{{DecoderTask::TASK_EXPR, -1, -1}};
    std::vector<Ref> constructed;

    const auto left = [&] { return static_cast<size_t>(last - in); };
    const auto at = [&](size_t i) -> const MiniscriptOpcode& { return in[static_cast<ptrdiff_t>(i)]; };
    const auto is = [&](size_t i, opcodetype op) { return left() > i && at(i).first == op; };
    const auto push = [&](DecoderTask t, int64_t n = -1, int64_t k = -1) { to_parse.push_back({t, n, k}); };
    const auto wrap_last = [&](Fragment f) {
        if (constructed.empty()) return false;
        std::vector<Ref> sub;
        sub.push_back(std::move(constructed.back()));
        constructed.back() = std::make_unique<Node>(ms_ctx, f, std::move(sub));
        return true;
    };
    const auto combine = [&](Fragment f) {
        if (constructed.size() < 2) return false;
        MiniscriptCombineLastTwo<Key>(ms_ctx, f, constructed, /*reverse=*/true);
        return true;
    };

    while (!to_parse.empty()) {
        // A badly typed or oversized partial tree can only grow worse: stop at once.
        if (!constructed.empty() && !constructed.back()->IsValid()) return {};
        const Work cur = to_parse.back();
        to_parse.pop_back();
        switch (cur.task) {
        case DecoderTask::TASK_ONE_EXPR: {
            if (left() == 0) return {};
            const MiniscriptOpcode& in0 = at(0);
            if (in0.first == OP_1) {
                ++in;
                constructed.push_back(std::make_unique<Node>(ms_ctx, FRAG_TRUE));
                break;
            }
            if (in0.first == OP_0) {
                ++in;
                constructed.push_back(std::make_unique<Node>(ms_ctx, FRAG_FALSE));
                break;
            }
            if (in0.second.size() == 32 || in0.second.size() == 33) {
                std::optional<Key> key = ctx.KeyFromPushBytes(in0.second.data(), in0.second.data() + in0.second.size());
                if (!key) return {};
                ++in;
                constructed.push_back(std::make_unique<Node>(ms_ctx, FRAG_PK_K, std::vector<Key>{std::move(*key)}));
                break;
            }
            if (left() >= 5 && is(0, OP_VERIFY) && is(1, OP_EQUAL) && at(2).second.size() == 20 &&
                is(3, OP_HASH160) && is(4, OP_DUP)) {
                std::optional<Key> key = ctx.KeyFromHashBytes(at(2).second.data(), at(2).second.data() + at(2).second.size());
                if (!key) return {};
                in += 5;
                constructed.push_back(std::make_unique<Node>(ms_ctx, FRAG_PK_H, std::vector<Key>{std::move(*key)}));
                break;
            }
            if (left() >= 2 && (is(0, OP_CHECKSEQUENCEVERIFY) || is(0, OP_CHECKLOCKTIMEVERIFY))) {
                if (const std::optional<int64_t> num = MiniscriptParseScriptNumber(at(1))) {
                    const Fragment f = is(0, OP_CHECKSEQUENCEVERIFY) ? FRAG_OLDER : FRAG_AFTER;
                    in += 2;
                    if (*num < 1 || *num > 0x7FFFFFFFL) return {};
                    constructed.push_back(std::make_unique<Node>(ms_ctx, f, static_cast<uint32_t>(*num)));
                    break;
                }
            }
            if (left() >= 7 && is(0, OP_EQUAL) && is(3, OP_VERIFY) && is(4, OP_EQUAL) &&
                MiniscriptParseScriptNumber(at(5)) == 32 && is(6, OP_SIZE)) {
                const MiniscriptPushData& hash = at(1).second;
                std::optional<Fragment> f;
                if (is(2, OP_SHA256) && hash.size() == 32) f = FRAG_SHA256;
                if (is(2, OP_RIPEMD160) && hash.size() == 20) f = FRAG_RIPEMD160;
                if (is(2, OP_HASH256) && hash.size() == 32) f = FRAG_HASH256;
                if (is(2, OP_HASH160) && hash.size() == 20) f = FRAG_HASH160;
                if (f) {
                    constructed.push_back(std::make_unique<Node>(ms_ctx, *f, std::vector<unsigned char>(hash.begin(), hash.end())));
                    in += 7;
                    break;
                }
            }
            if (left() >= 3 && is(0, OP_CHECKMULTISIG)) {
                if (IsTapscript(ms_ctx)) return {};
                const std::optional<int64_t> n = MiniscriptParseScriptNumber(at(1));
                if (!n || *n < 1 || *n > MAX_PUBKEYS_PER_MULTISIG || left() < 3 + static_cast<size_t>(*n)) return {};
                const size_t n_keys = static_cast<size_t>(*n);
                std::vector<Key> keys;
                for (size_t i = 0; i < n_keys; ++i) {
                    const auto& push_data = at(2 + i).second;
                    if (push_data.size() != 33) return {};
                    std::optional<Key> key = ctx.KeyFromPushBytes(push_data.data(), push_data.data() + push_data.size());
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                }
                const std::optional<int64_t> k = MiniscriptParseScriptNumber(at(2 + n_keys));
                if (!k || *k < 1 || *k > *n) return {};
                in += static_cast<ptrdiff_t>(3 + n_keys);
                std::reverse(keys.begin(), keys.end());
                constructed.push_back(std::make_unique<Node>(ms_ctx, FRAG_MULTI, std::move(keys), static_cast<uint32_t>(*k)));
                break;
            }
            if (left() >= 4 && is(0, OP_NUMEQUAL)) {
                if (!IsTapscript(ms_ctx)) return {};
                const std::optional<int64_t> k = MiniscriptParseScriptNumber(at(1));
                if (!k || *k < 1 || *k > MAX_PUBKEYS_PER_MULTI_A) return {};
                if (left() < 2 + 2 * static_cast<size_t>(*k)) return {};
                std::vector<Key> keys;
                for (size_t pos = 2;; pos += 2) {
                    if (left() < pos + 2) return {};
                    if (!is(pos, OP_CHECKSIGADD) && !is(pos, OP_CHECKSIG)) return {};
                    const auto& push_data = at(pos + 1).second;
                    if (push_data.size() != 32) return {};
                    std::optional<Key> key = ctx.KeyFromPushBytes(push_data.data(), push_data.data() + push_data.size());
                    if (!key) return {};
                    keys.push_back(std::move(*key));
                    if (keys.size() > MAX_PUBKEYS_PER_MULTI_A) return {};
                    if (is(pos, OP_CHECKSIG)) break;
                }
                if (keys.size() < static_cast<size_t>(*k)) return {};
                in += static_cast<ptrdiff_t>(2 + 2 * keys.size());
                std::reverse(keys.begin(), keys.end());
                constructed.push_back(std::make_unique<Node>(ms_ctx, FRAG_MULTI_A, std::move(keys), static_cast<uint32_t>(*k)));
                break;
            }
            if (is(0, OP_CHECKSIG)) {
                ++in;
                push(DecoderTask::TASK_MAKE_CHECK);
                push(DecoderTask::TASK_ONE_EXPR);
                break;
            }
            if (is(0, OP_VERIFY)) {
                ++in;
                push(DecoderTask::TASK_MAKE_VERIFY);
                push(DecoderTask::TASK_ONE_EXPR);
                break;
            }
            if (is(0, OP_0NOTEQUAL)) {
                ++in;
                push(DecoderTask::TASK_MAKE_ZERONOTEQUAL);
                push(DecoderTask::TASK_ONE_EXPR);
                break;
            }
            if (left() >= 3 && is(0, OP_EQUAL)) {
                if (const std::optional<int64_t> k = MiniscriptParseScriptNumber(at(1))) {
                    if (*k < 1) return {};
                    in += 2;
                    push(DecoderTask::TASK_THRESH_NEXT, 0, *k);
                    break;
                }
            }
            if (is(0, OP_ENDIF)) {
                ++in;
                push(DecoderTask::TASK_AFTER_ENDIF);
                push(DecoderTask::TASK_EXPR);
                break;
            }
            if (is(0, OP_BOOLAND) || is(0, OP_BOOLOR)) {
                const DecoderTask make = is(0, OP_BOOLAND) ? DecoderTask::TASK_MAKE_AND_B : DecoderTask::TASK_MAKE_OR_B;
                ++in;
                push(make);
                push(DecoderTask::TASK_ONE_EXPR);
                push(DecoderTask::TASK_W_EXPR);
                break;
            }
            return {};
        }
        case DecoderTask::TASK_EXPR:
            push(DecoderTask::TASK_TRY_AND_V);
            push(DecoderTask::TASK_ONE_EXPR);
            break;
        case DecoderTask::TASK_W_EXPR:
            if (left() == 0) return {};
            if (is(0, OP_FROMALTSTACK)) {
                ++in;
                push(DecoderTask::TASK_MAKE_ALT);
            } else {
                push(DecoderTask::TASK_MAKE_SWAP);
            }
            push(DecoderTask::TASK_EXPR);
            break;
        case DecoderTask::TASK_MAKE_SWAP:
        case DecoderTask::TASK_MAKE_ALT: {
            const bool swap = cur.task == DecoderTask::TASK_MAKE_SWAP;
            if (!is(0, swap ? OP_SWAP : OP_TOALTSTACK) || constructed.empty()) return {};
            ++in;
            wrap_last(swap ? FRAG_SWAP : FRAG_ALT);
            break;
        }
        case DecoderTask::TASK_MAKE_CHECK:
            if (!wrap_last(FRAG_CHECK)) return {};
            break;
        case DecoderTask::TASK_MAKE_DUPIF:
            if (!wrap_last(FRAG_DUPIF)) return {};
            break;
        case DecoderTask::TASK_MAKE_VERIFY:
            if (!wrap_last(FRAG_VERIFY)) return {};
            break;
        case DecoderTask::TASK_MAKE_NONZERO:
            if (!wrap_last(FRAG_NONZERO)) return {};
            break;
        case DecoderTask::TASK_MAKE_ZERONOTEQUAL:
            if (!wrap_last(FRAG_ZERONOTEQUAL)) return {};
            break;
        case DecoderTask::TASK_TRY_AND_V:
            if (left() > 0 && !is(0, OP_IF) && !is(0, OP_ELSE) && !is(0, OP_NOTIF) && !is(0, OP_TOALTSTACK) &&
                !is(0, OP_SWAP)) {
                push(DecoderTask::TASK_MAKE_AND_V);
                push(DecoderTask::TASK_EXPR);
            }
            break;
        case DecoderTask::TASK_MAKE_AND_V:
            if (!combine(FRAG_AND_V)) return {};
            break;
        case DecoderTask::TASK_MAKE_AND_B:
            if (!combine(FRAG_AND_B)) return {};
            break;
        case DecoderTask::TASK_MAKE_OR_B:
            if (!combine(FRAG_OR_B)) return {};
            break;
        case DecoderTask::TASK_MAKE_OR_C:
            if (!combine(FRAG_OR_C)) return {};
            break;
        case DecoderTask::TASK_MAKE_OR_D:
            if (!combine(FRAG_OR_D)) return {};
            break;
        case DecoderTask::TASK_MAKE_ANDOR: {
            if (constructed.size() < 3) return {};
            Ref x = std::move(constructed.back());
            constructed.pop_back();
            Ref z = std::move(constructed.back());
            constructed.pop_back();
            std::vector<Ref> subs;
            subs.push_back(std::move(x));
            subs.push_back(std::move(constructed.back()));
            subs.push_back(std::move(z));
            constructed.back() = std::make_unique<Node>(ms_ctx, FRAG_ANDOR, std::move(subs));
            break;
        }
        case DecoderTask::TASK_THRESH_NEXT:
            if (left() == 0) return {};
            if (is(0, OP_ADD)) {
                ++in;
                push(DecoderTask::TASK_THRESH_NEXT, cur.n + 1, cur.k);
                push(DecoderTask::TASK_W_EXPR);
            } else {
                push(DecoderTask::TASK_THRESH_END, cur.n + 1, cur.k);
                push(DecoderTask::TASK_ONE_EXPR);
            }
            break;
        case DecoderTask::TASK_THRESH_END: {
            if (cur.k < 1 || cur.k > cur.n || constructed.size() < static_cast<size_t>(cur.n)) return {};
            std::vector<Ref> subs;
            subs.reserve(static_cast<size_t>(cur.n));
            for (int64_t i = 0; i < cur.n; ++i) {
                subs.push_back(std::move(constructed.back()));
                constructed.pop_back();
            }
            constructed.push_back(std::make_unique<Node>(ms_ctx, FRAG_THRESH, std::move(subs), static_cast<uint32_t>(cur.k)));
            break;
        }
        case DecoderTask::TASK_AFTER_ENDIF:
            if (left() == 0) return {};
            if (is(0, OP_ELSE)) {
                ++in;
                push(DecoderTask::TASK_AFTER_ELSE);
                push(DecoderTask::TASK_EXPR);
            } else if (is(0, OP_IF)) {
                if (is(1, OP_DUP)) {
                    in += 2;
                    push(DecoderTask::TASK_MAKE_DUPIF);
                } else if (is(1, OP_0NOTEQUAL) && is(2, OP_SIZE)) {
                    in += 3;
                    push(DecoderTask::TASK_MAKE_NONZERO);
                } else {
                    return {};
                }
            } else if (is(0, OP_NOTIF)) {
                ++in;
                push(DecoderTask::TASK_AFTER_NOTIF);
            } else {
                return {};
            }
            break;
        case DecoderTask::TASK_AFTER_NOTIF:
            if (left() == 0) return {};
            if (is(0, OP_IFDUP)) {
                ++in;
                push(DecoderTask::TASK_MAKE_OR_D);
            } else {
                push(DecoderTask::TASK_MAKE_OR_C);
            }
            push(DecoderTask::TASK_ONE_EXPR);
            break;
        case DecoderTask::TASK_AFTER_ELSE:
            if (left() == 0) return {};
            if (is(0, OP_IF)) {
                ++in;
                if (!combine(FRAG_OR_I)) return {};
            } else if (is(0, OP_NOTIF)) {
                ++in;
                push(DecoderTask::TASK_MAKE_ANDOR);
                push(DecoderTask::TASK_ONE_EXPR);
            } else {
                return {};
            }
            break;
        }
    }
    if (constructed.size() != 1) return {};
    Ref root = std::move(constructed.front());
    root->MarkDuplicateKeys(ctx);
    if (!root->IsValidTopLevel()) return {};
    return root;
}

/**
 * The miniscript tree of a whole script, or null: the script must fit the context's size limit (tested before
 * anything is decomposed), decompose, decode, and be used up completely.
 */
template <MiniscriptKeyContext Ctx>
MiniscriptNodeRef<typename Ctx::Key> MiniscriptFromScript(const CScript& script, const Ctx& ctx)
{
    if (script.size() > ScriptSizeLimit(ctx.ScriptContextOf())) return {};
    const std::optional<std::vector<MiniscriptOpcode>> decomposed = MiniscriptDecomposeScript(script);
    if (!decomposed) return {};
    std::vector<MiniscriptOpcode>::const_iterator it = decomposed->cbegin();
    MiniscriptNodeRef<typename Ctx::Key> ret = MiniscriptDecodeScript(it, decomposed->cend(), ctx);
    if (!ret || it != decomposed->cend()) return {};
    return ret;
}

// ---------------------------------------------------------------------------------------------------------------
// Satisfaction
// ---------------------------------------------------------------------------------------------------------------


/**
 * What ProduceWitness asks of its caller for keys of type Key. Signatures and preimages are copied into the out
 * argument with YES, or the answer is NO (or MAYBE); the order of the requests is part of the behaviour, as a
 * request may leave a trace in the caller's signing record.
 */
template <typename S, typename Key>
concept MiniscriptSatisfier = requires(const S& s, const Key& key, std::vector<unsigned char>& out,
                                       const std::vector<unsigned char>& hash, uint32_t value) {
    { s.SignatureFor(key, out) } -> std::same_as<Availability>;
    { s.KeyBytes(key) } -> std::same_as<std::vector<unsigned char>>;
    { s.RelativeLockMet(value) } -> std::convertible_to<bool>;
    { s.AbsoluteLockMet(value) } -> std::convertible_to<bool>;
    { s.Sha256Preimage(hash, out) } -> std::same_as<Availability>;
    { s.Hash256Preimage(hash, out) } -> std::same_as<Availability>;
    { s.Ripemd160Preimage(hash, out) } -> std::same_as<Availability>;
    { s.Hash160Preimage(hash, out) } -> std::same_as<Availability>;
};

/** The pair of one node from its children's pairs (in child order, consumed). */
template <typename Key, typename Satisfier>
    requires MiniscriptSatisfier<Satisfier, Key>
SatisfactionPair ProduceWitnessStep(const MiniscriptNode<Key>& node, const Satisfier& satisfier,
                                    std::span<SatisfactionPair> subres)
{
    using Stack = MiniscriptInputStack;
    const auto copy = [](const Stack& s) { return Stack::CopyFrom(s); };
    const auto mall = [](Stack s) { return std::move(s.SetMalleable(true).SetNonCanon()); };
    const auto nonc = [](Stack s) { return std::move(s.SetNonCanon()); };
    const auto signature = [&](const Key& key) {
        std::vector<unsigned char> sig;
        const Availability avail = satisfier.SignatureFor(key, sig);
        return std::move(Stack::FromElement(std::move(sig)).SetWithSig().SetAvailability(avail));
    };
    switch (node.fragment) {
    case FRAG_FALSE: return {STACK_NOTHING, STACK_UNAVAILABLE};
    case FRAG_TRUE: return {STACK_UNAVAILABLE, STACK_NOTHING};
    case FRAG_PK_K: return {STACK_EMPTY_ITEM, signature(node.keys[0])};
    case FRAG_PK_H: {
        const std::vector<unsigned char> key_bytes = satisfier.KeyBytes(node.keys[0]);
        std::vector<unsigned char> sig;
        const Availability avail = satisfier.SignatureFor(node.keys[0], sig);
        Stack sat = (std::move(Stack::FromElement(std::move(sig)).SetWithSig()) + Stack::FromElement(key_bytes));
        sat.SetAvailability(avail);
        return {STACK_EMPTY_ITEM + Stack::FromElement(key_bytes), std::move(sat)};
    }
    case FRAG_OLDER:
        return {STACK_UNAVAILABLE, satisfier.RelativeLockMet(node.k) ? STACK_NOTHING : STACK_UNAVAILABLE};
    case FRAG_AFTER:
        return {STACK_UNAVAILABLE, satisfier.AbsoluteLockMet(node.k) ? STACK_NOTHING : STACK_UNAVAILABLE};
    case FRAG_SHA256:
    case FRAG_HASH256:
    case FRAG_RIPEMD160:
    case FRAG_HASH160: {
        std::vector<unsigned char> preimage;
        const Availability avail = node.fragment == FRAG_SHA256    ? satisfier.Sha256Preimage(node.data, preimage)
                                   : node.fragment == FRAG_HASH256 ? satisfier.Hash256Preimage(node.data, preimage)
                                   : node.fragment == FRAG_RIPEMD160 ? satisfier.Ripemd160Preimage(node.data, preimage)
                                                                     : satisfier.Hash160Preimage(node.data, preimage);
        return {STACK_32_ZERO_BYTES, std::move(Stack::FromElement(std::move(preimage)).SetAvailability(avail))};
    }
    case FRAG_ALT:
    case FRAG_SWAP:
    case FRAG_CHECK:
    case FRAG_ZERONOTEQUAL: return std::move(subres[0]);
    case FRAG_DUPIF: return {STACK_EMPTY_ITEM, std::move(subres[0].sat) + STACK_ONE};
    case FRAG_VERIFY: return {STACK_UNAVAILABLE, std::move(subres[0].sat)};
    case FRAG_NONZERO: {
        const Stack& xn = subres[0].nsat;
        Stack nsat = copy(STACK_EMPTY_ITEM);
        nsat.SetMalleable(xn.available != Availability::NO && !xn.has_sig);
        return {std::move(nsat), std::move(subres[0].sat)};
    }
    case FRAG_AND_V: {
        SatisfactionPair& x = subres[0];
        SatisfactionPair& y = subres[1];
        Stack nsat = nonc(std::move(y.nsat) + copy(x.sat));
        return {std::move(nsat), std::move(y.sat) + std::move(x.sat)};
    }
    case FRAG_AND_B: {
        SatisfactionPair& x = subres[0];
        SatisfactionPair& y = subres[1];
        Stack nsat = (copy(y.nsat) + copy(x.nsat)) | mall(copy(y.sat) + copy(x.nsat)) | mall(copy(y.nsat) + copy(x.sat));
        return {std::move(nsat), std::move(y.sat) + std::move(x.sat)};
    }
    case FRAG_OR_B: {
        SatisfactionPair& x = subres[0];
        SatisfactionPair& y = subres[1];
        Stack sat = (copy(y.nsat) + copy(x.sat)) | (copy(y.sat) + copy(x.nsat)) | mall(copy(y.sat) + copy(x.sat));
        return {std::move(y.nsat) + std::move(x.nsat), std::move(sat)};
    }
    case FRAG_OR_C: {
        SatisfactionPair& x = subres[0];
        SatisfactionPair& y = subres[1];
        return {STACK_UNAVAILABLE, std::move(x.sat) | (std::move(y.sat) + std::move(x.nsat))};
    }
    case FRAG_OR_D: {
        SatisfactionPair& x = subres[0];
        SatisfactionPair& y = subres[1];
        Stack nsat = std::move(y.nsat) + copy(x.nsat);
        return {std::move(nsat), std::move(x.sat) | (std::move(y.sat) + std::move(x.nsat))};
    }
    case FRAG_OR_I: {
        SatisfactionPair& x = subres[0];
        SatisfactionPair& y = subres[1];
        return {(std::move(x.nsat) + STACK_ONE) | (std::move(y.nsat) + STACK_EMPTY_ITEM),
                (std::move(x.sat) + STACK_ONE) | (std::move(y.sat) + STACK_EMPTY_ITEM)};
    }
    case FRAG_ANDOR: {
        SatisfactionPair& x = subres[0];
        SatisfactionPair& y = subres[1];
        SatisfactionPair& z = subres[2];
        Stack nsat = nonc(std::move(y.nsat) + copy(x.sat)) | (std::move(z.nsat) + copy(x.nsat));
        Stack sat = (std::move(y.sat) + std::move(x.sat)) | (std::move(z.sat) + std::move(x.nsat));
        return {std::move(nsat), std::move(sat)};
    }
    case FRAG_MULTI: {
        // CHECKMULTISIG consumes one extra element, so every candidate starts with an empty one.
        std::vector<Stack> sats;
        sats.push_back(copy(STACK_EMPTY_ITEM));
        for (const Key& key : node.keys) {
            const Stack s = signature(key);
            // New entry j is sats[j] | (sats[j - 1] + s); computed in place from the top, each old entry is
            // still there when the entry above it needs it, and none is copied for a losing candidate.
            sats.push_back(copy(sats.back()) + copy(s));
            for (size_t j = sats.size() - 2; j >= 1; --j) sats[j] = ChooseConcat(std::move(sats[j]), STACK_NOTHING, sats[j - 1], s);
        }
        Stack nsat = copy(STACK_EMPTY_ITEM);
        for (uint32_t i = 0; i < node.k; ++i) nsat = std::move(nsat) + STACK_EMPTY_ITEM;
        Assert(node.k < sats.size());
        return {std::move(nsat), std::move(sats[node.k])};
    }
    case FRAG_MULTI_A: {
        // The first key is checked first, so its answer ends on top: walk the keys from the last.
        std::vector<Stack> sats;
        sats.push_back(copy(STACK_NOTHING));
        for (size_t i = 0; i < node.keys.size(); ++i) {
            const Stack s = signature(node.keys[node.keys.size() - 1 - i]);
            // New entry j is (sats[j] + empty) | (sats[j - 1] + s), computed in place from the top.
            sats.push_back(copy(sats.back()) + copy(s));
            for (size_t j = sats.size() - 2; j >= 1; --j) sats[j] = ChooseConcat(std::move(sats[j]), STACK_EMPTY_ITEM, sats[j - 1], s);
            sats[0] = std::move(sats[0]) + STACK_EMPTY_ITEM;
        }
        CHECK_NONFATAL(node.k != 0);
        Assert(node.k < sats.size());
        Stack sat = std::move(sats[node.k]);
        return {std::move(sats[0]), std::move(sat)};
    }
    case FRAG_THRESH: {
        std::vector<Stack> sats;
        sats.push_back(copy(STACK_NOTHING));
        for (size_t i = 0; i < subres.size(); ++i) {
            const SatisfactionPair& r = subres[subres.size() - 1 - i];
            // New entry j is (sats[j] + nsat) | (sats[j - 1] + sat), computed in place from the top.
            sats.push_back(copy(sats.back()) + copy(r.sat));
            for (size_t j = sats.size() - 2; j >= 1; --j) sats[j] = ChooseConcat(std::move(sats[j]), r.nsat, sats[j - 1], r.sat);
            sats[0] = std::move(sats[0]) + copy(r.nsat);
        }
        // Satisfying more or fewer children than k is a dissatisfaction anyone could build from a satisfaction.
        for (size_t i = 1; i < sats.size(); ++i) {
            if (i != node.k) sats[i].SetMalleable(true).SetNonCanon();
        }
        Stack nsat = copy(STACK_UNAVAILABLE);
        for (size_t i = 0; i < sats.size(); ++i) {
            if (i != node.k) nsat = std::move(nsat) | std::move(sats[i]);
        }
        Assert(node.k < sats.size());
        return {std::move(nsat), std::move(sats[node.k])};
    }
    }
    Assert(false);
    return {};
}

/** The result of one node checked against its type; each contradiction throws NonFatalCheckError. */
inline void MiniscriptCheckSatisfaction(Type type, const SatisfactionPair& ret)
{
    const bool nsat_avail = ret.nsat.available != Availability::NO;
    const bool sat_avail = ret.sat.available != Availability::NO;
    if ((type << "z"_mst) && nsat_avail) CHECK_NONFATAL(ret.nsat.stack.size() == 0);
    if ((type << "z"_mst) && sat_avail) CHECK_NONFATAL(ret.sat.stack.size() == 0);
    if ((type << "o"_mst) && nsat_avail) CHECK_NONFATAL(ret.nsat.stack.size() == 1);
    if ((type << "o"_mst) && sat_avail) CHECK_NONFATAL(ret.sat.stack.size() == 1);
    if ((type << "n"_mst) && sat_avail) CHECK_NONFATAL(ret.sat.stack.size() >= 1);
    if ((type << "n"_mst) && nsat_avail) CHECK_NONFATAL(ret.nsat.stack.size() >= 1);
    if ((type << "n"_mst) && sat_avail) CHECK_NONFATAL(!ret.sat.stack.back().empty());
    if (type << "d"_mst) {
        CHECK_NONFATAL(ret.nsat.available != Availability::NO);
        CHECK_NONFATAL(!ret.nsat.has_sig);
        if (!ret.nsat.malleable) CHECK_NONFATAL(!ret.nsat.non_canon);
    }
    if ((type << "f"_mst) && nsat_avail) CHECK_NONFATAL(ret.nsat.has_sig);
    if ((type << "s"_mst) && sat_avail) CHECK_NONFATAL(ret.sat.has_sig);
    if (type << "me"_mst) {
        CHECK_NONFATAL(ret.nsat.available != Availability::NO);
        CHECK_NONFATAL(!ret.nsat.malleable);
    }
    if ((type << "m"_mst) && sat_avail) CHECK_NONFATAL(!ret.sat.malleable);
    if (sat_avail && !ret.sat.malleable) CHECK_NONFATAL(!ret.sat.non_canon);
}

template <typename Key>
template <typename Satisfier>
SatisfactionPair MiniscriptNode<Key>::ProduceWitness(const Satisfier& satisfier) const
{
    static_assert(MiniscriptSatisfier<Satisfier, Key>);
    return TreeEval<SatisfactionPair>(*this, [&](const MiniscriptNode& node, std::span<SatisfactionPair> subres) {
        SatisfactionPair ret = ProduceWitnessStep(node, satisfier, subres);
        MiniscriptCheckSatisfaction(node.type, ret);
        return ret;
    });
}

} // namespace miniscript

#endif // ORRINDEL_SCRIPT_MINISCRIPT_H
