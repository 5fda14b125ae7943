#ifndef ORRINDEL_SCRIPT_MINISCRIPT_H
#define ORRINDEL_SCRIPT_MINISCRIPT_H

#include <script/script.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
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

/** One decomposed element: the opcode and its push data (empty for opcodes that push nothing). */
using MiniscriptOpcode = std::pair<opcodetype, std::vector<unsigned char>>;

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

} // namespace miniscript

#endif // ORRINDEL_SCRIPT_MINISCRIPT_H
