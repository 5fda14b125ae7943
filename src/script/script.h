#ifndef ORRINDEL_SCRIPT_SCRIPT_H
#define ORRINDEL_SCRIPT_SCRIPT_H

#include <prevector.h>
#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** Scripts of up to this many bytes are held without a heap allocation (most output scripts fit). */
inline constexpr unsigned int SCRIPT_INLINE_BYTES = 36;

/** Largest element a script may push (also the limit of CScript::AllOpsValid). */
inline constexpr unsigned int MAX_PUSH_BYTES = 520;
/** The push limit under the reduced-data rule. */
inline constexpr unsigned int MAX_PUSH_BYTES_REDUCED = 256;
/** Longest BASE or WITNESS_V0 script the interpreter runs. */
inline constexpr unsigned int MAX_SCRIPT_BYTES = 10000;
/** Operations above OP_16 (plus multisig key counts) allowed in one BASE or WITNESS_V0 script. */
inline constexpr int MAX_NONPUSH_OPS = 201;
/** Elements on the main and alternate stacks together. */
inline constexpr unsigned int MAX_STACK_ITEMS = 1000;
/** Keys of one OP_CHECKMULTISIG(VERIFY); also what an inexactly counted multisig weighs in sigops. */
inline constexpr int MAX_PUBKEYS_PER_MULTISIG = 20;

/** Script opcodes. Values 0x01-0x4b are direct pushes of that many bytes and have no name of their own. */
enum opcodetype : unsigned int {
    // push value
    OP_0 = 0x00,
    OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c,
    OP_PUSHDATA2 = 0x4d,
    OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f,
    OP_RESERVED = 0x50,
    OP_1 = 0x51,
    OP_TRUE = OP_1,
    OP_2 = 0x52,
    OP_3 = 0x53,
    OP_4 = 0x54,
    OP_5 = 0x55,
    OP_6 = 0x56,
    OP_7 = 0x57,
    OP_8 = 0x58,
    OP_9 = 0x59,
    OP_10 = 0x5a,
    OP_11 = 0x5b,
    OP_12 = 0x5c,
    OP_13 = 0x5d,
    OP_14 = 0x5e,
    OP_15 = 0x5f,
    OP_16 = 0x60,

    // control
    OP_NOP = 0x61,
    OP_VER = 0x62,
    OP_IF = 0x63,
    OP_NOTIF = 0x64,
    OP_VERIF = 0x65,
    OP_VERNOTIF = 0x66,
    OP_ELSE = 0x67,
    OP_ENDIF = 0x68,
    OP_VERIFY = 0x69,
    OP_RETURN = 0x6a,

    // stack ops
    OP_TOALTSTACK = 0x6b,
    OP_FROMALTSTACK = 0x6c,
    OP_2DROP = 0x6d,
    OP_2DUP = 0x6e,
    OP_3DUP = 0x6f,
    OP_2OVER = 0x70,
    OP_2ROT = 0x71,
    OP_2SWAP = 0x72,
    OP_IFDUP = 0x73,
    OP_DEPTH = 0x74,
    OP_DROP = 0x75,
    OP_DUP = 0x76,
    OP_NIP = 0x77,
    OP_OVER = 0x78,
    OP_PICK = 0x79,
    OP_ROLL = 0x7a,
    OP_ROT = 0x7b,
    OP_SWAP = 0x7c,
    OP_TUCK = 0x7d,

    // splice ops
    OP_CAT = 0x7e,
    OP_SUBSTR = 0x7f,
    OP_LEFT = 0x80,
    OP_RIGHT = 0x81,
    OP_SIZE = 0x82,

    // bit logic
    OP_INVERT = 0x83,
    OP_AND = 0x84,
    OP_OR = 0x85,
    OP_XOR = 0x86,
    OP_EQUAL = 0x87,
    OP_EQUALVERIFY = 0x88,
    OP_RESERVED1 = 0x89,
    OP_RESERVED2 = 0x8a,

    // numeric
    OP_1ADD = 0x8b,
    OP_1SUB = 0x8c,
    OP_2MUL = 0x8d,
    OP_2DIV = 0x8e,
    OP_NEGATE = 0x8f,
    OP_ABS = 0x90,
    OP_NOT = 0x91,
    OP_0NOTEQUAL = 0x92,
    OP_ADD = 0x93,
    OP_SUB = 0x94,
    OP_MUL = 0x95,
    OP_DIV = 0x96,
    OP_MOD = 0x97,
    OP_LSHIFT = 0x98,
    OP_RSHIFT = 0x99,
    OP_BOOLAND = 0x9a,
    OP_BOOLOR = 0x9b,
    OP_NUMEQUAL = 0x9c,
    OP_NUMEQUALVERIFY = 0x9d,
    OP_NUMNOTEQUAL = 0x9e,
    OP_LESSTHAN = 0x9f,
    OP_GREATERTHAN = 0xa0,
    OP_LESSTHANOREQUAL = 0xa1,
    OP_GREATERTHANOREQUAL = 0xa2,
    OP_MIN = 0xa3,
    OP_MAX = 0xa4,
    OP_WITHIN = 0xa5,

    // crypto
    OP_RIPEMD160 = 0xa6,
    OP_SHA1 = 0xa7,
    OP_SHA256 = 0xa8,
    OP_HASH160 = 0xa9,
    OP_HASH256 = 0xaa,
    OP_CODESEPARATOR = 0xab,
    OP_CHECKSIG = 0xac,
    OP_CHECKSIGVERIFY = 0xad,
    OP_CHECKMULTISIG = 0xae,
    OP_CHECKMULTISIGVERIFY = 0xaf,

    // expansion
    OP_NOP1 = 0xb0,
    OP_CHECKLOCKTIMEVERIFY = 0xb1,
    OP_NOP2 = OP_CHECKLOCKTIMEVERIFY,
    OP_CHECKSEQUENCEVERIFY = 0xb2,
    OP_NOP3 = OP_CHECKSEQUENCEVERIFY,
    OP_NOP4 = 0xb3,
    OP_NOP5 = 0xb4,
    OP_NOP6 = 0xb5,
    OP_NOP7 = 0xb6,
    OP_NOP8 = 0xb7,
    OP_NOP9 = 0xb8,
    OP_NOP10 = 0xb9,

    // tapscript
    OP_CHECKSIGADD = 0xba,

    // ML-DSA spends: single key (program, version, kind) and m-of-n policy
    OP_CHECKMODERNSIG = 0xbb,
    OP_CHECKMODERNPOLICY = 0xbc,

    OP_INVALIDOPCODE = 0xff,
};

/** The largest defined opcode; CScript::AllOpsValid refuses anything above it. */
inline constexpr unsigned int MAX_OPCODE = OP_CHECKMODERNPOLICY;

/** The display name of an opcode: "0", "-1", "1".."16", "OP_..." or "OP_UNKNOWN" for direct pushes and gaps. */
std::string GetOpName(opcodetype opcode);

/** Thrown by ScriptNumber decoding: "script number overflow" or "non-minimally encoded script number". */
class scriptnum_error : public std::runtime_error
{
public:
    explicit scriptnum_error(const std::string& str) : std::runtime_error(str) {}
};

/**
 * A script integer: a signed 64-bit value with the script encoding (little-endian magnitude, sign in bit 0x80 of
 * the last byte, empty for 0). Decoding bounds the length, so arithmetic on decoded operands cannot overflow 64 bits.
 */
class ScriptNumber
{
public:
    static constexpr size_t DEFAULT_MAX_SIZE = 4;

    explicit ScriptNumber(int64_t value) : m_value{value} {}

    /** Decodes; throws scriptnum_error when longer than max_size or, with require_minimal, not minimally encoded. */
    ScriptNumber(std::span<const unsigned char> bytes, bool require_minimal, size_t max_size = DEFAULT_MAX_SIZE);

    /** True when bytes is the minimal encoding of its value (the empty string included). */
    static bool IsMinimallyEncoded(std::span<const unsigned char> bytes);

    /** The minimal encoding of value. */
    static std::vector<unsigned char> Serialize(int64_t value);

    int64_t GetInt64() const { return m_value; }
    /** The value saturated to the signed 32-bit range. */
    int GetInt() const
    {
        if (m_value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        if (m_value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        return static_cast<int>(m_value);
    }
    std::vector<unsigned char> GetBytes() const { return Serialize(m_value); }

    friend bool operator==(const ScriptNumber& a, int64_t b) { return a.m_value == b; }
    friend auto operator<=>(const ScriptNumber& a, int64_t b) { return a.m_value <=> b; }
    friend bool operator==(const ScriptNumber& a, const ScriptNumber& b) { return a.m_value == b.m_value; }
    friend auto operator<=>(const ScriptNumber& a, const ScriptNumber& b) { return a.m_value <=> b.m_value; }

    // Operands come from at most 5-byte encodings, so these never overflow; callers keep it that way.
    ScriptNumber operator+(int64_t rhs) const { return ScriptNumber{m_value + rhs}; }
    ScriptNumber operator-(int64_t rhs) const { return ScriptNumber{m_value - rhs}; }
    ScriptNumber operator+(const ScriptNumber& rhs) const { return *this + rhs.m_value; }
    ScriptNumber operator-(const ScriptNumber& rhs) const { return *this - rhs.m_value; }
    ScriptNumber operator-() const { return ScriptNumber{-m_value}; }
    ScriptNumber& operator+=(int64_t rhs) { m_value += rhs; return *this; }
    ScriptNumber& operator-=(int64_t rhs) { m_value -= rhs; return *this; }
    ScriptNumber operator&(int64_t rhs) const { return ScriptNumber{m_value & rhs}; }

private:
    int64_t m_value;
};

using CScriptBase = prevector<SCRIPT_INLINE_BYTES, uint8_t>;

struct CScriptWitness;

/**
 * Reads one operation at pc. The opcode is set to OP_INVALIDOPCODE and *data cleared first. Returns false at or
 * past end, or when a push's length bytes or data run past end (pc may then have moved past the opcode and length
 * bytes). On success pc is after the operation and *data (when given) holds the pushed bytes.
 */
bool ReadScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, opcodetype& opcode,
                  std::vector<unsigned char>* data);

/**
 * The byte string of a script: locking scripts of outputs, unlocking scripts of inputs. A plain value; on the wire
 * it is a CompactSize length followed by the bytes. Const methods may be called concurrently.
 */
class CScript : public CScriptBase
{
public:
    CScript() = default;
    CScript(const_iterator first, const_iterator last) : CScriptBase(first, last) {}
    explicit CScript(std::span<const uint8_t> bytes) : CScriptBase(bytes.begin(), bytes.end()) {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<const CScriptBase&>(*this));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, static_cast<CScriptBase&>(*this));
    }

    // --- building ---

    /** Appends one opcode byte; throws std::runtime_error "CScript::operator<<(): invalid opcode" outside 0-255. */
    CScript& AppendOpcode(int opcode);
    /** Appends the shortest push prefix for n data bytes. */
    CScript& PushLengthPrefix(size_t n);
    /** Appends a push of the bytes (prefix and data). */
    CScript& PushData(std::span<const unsigned char> bytes);
    /** Appends OP_0, OP_1NEGATE or OP_1..OP_16 for those values, else a push of ScriptNumber::Serialize(value). */
    CScript& PushInteger(int64_t value);
    /** Empties the script and returns a heap buffer, leaving the inline form. */
    void ReleaseStorage();

    // --- reading ---

    /** ReadScriptOp over this script's bytes. */
    bool GetOp(const_iterator& pc, opcodetype& opcode, std::vector<unsigned char>& data) const
    {
        return ReadScriptOp(pc, end(), opcode, &data);
    }
    bool GetOp(const_iterator& pc, opcodetype& opcode) const { return ReadScriptOp(pc, end(), opcode, nullptr); }

    /** The value of OP_0 and OP_1..OP_16. The opcode must be one of those. */
    static int DecodeOP_N(opcodetype opcode);
    /** OP_0 for 0, OP_1..OP_16 for 1..16. n must be in 0..16. */
    static opcodetype EncodeOP_N(int n);

    /**
     * Signature operations: CHECKSIG(VERIFY) 1; CHECKMULTISIG(VERIFY) N when accurate and the previous opcode is
     * OP_N, else 20. Counting stops silently at the first malformed operation. The ModernSig opcodes count nothing.
     */
    unsigned int CountSigOps(bool accurate) const;
    /**
     * For a P2SH script: the accurate count of the redeem script, the last push of script_sig (0 when script_sig
     * is malformed or has an opcode above OP_16). For any other script its own accurate count.
     */
    unsigned int P2SHSigOpCount(const CScript& script_sig) const;

    bool IsP2SHPattern() const;
    bool IsP2WSHPattern() const;
    bool IsPayToAnchorPattern() const;
    /** A witness program: OP_0/OP_1..OP_16 then one direct push ending the script, 4 to 42 bytes in all. On a match
     *  version and program are set; otherwise neither is touched. */
    bool MatchWitnessProgram(int& version, std::vector<unsigned char>& program) const;

    /** Every operation from pc on parses and is at most OP_16 (OP_RESERVED counts as a push). */
    bool OnlyPushesFrom(const_iterator pc) const;
    bool OnlyPushes() const { return OnlyPushesFrom(begin()); }
    /** Every operation parses, none is above MAX_OPCODE and no push exceeds MAX_PUSH_BYTES. */
    bool AllOpsValid() const;
    /** Starts with OP_RETURN, or is longer than MAX_SCRIPT_BYTES: never spendable. */
    bool IsUnspendable() const { return (!empty() && (*this)[0] == OP_RETURN) || size() > MAX_SCRIPT_BYTES; }

    /**
     * Data accounting of the relay policy: bytes charged to a "stamp:" payload in a 34-byte version-0 program,
     * or 0. limit is the number of outputs from this one to the last (0 for inputs disables the rule).
     */
    size_t StampPayloadBytes(size_t limit) const;
    /**
     * Data accounting of the relay policy: (unspendable bytes, data bytes) of this script, considering the stamp
     * rule, the data-witness rule (when witness is given), OP_RETURN, OP_0 OP_IF envelopes and push-drop pairs.
     */
    std::pair<size_t, size_t> CountDataBytes(size_t limit, const CScriptWitness* witness) const;
};

/** The 160-bit id of a script: RIPEMD-160 of the SHA-256 of its bytes (no length prefix). Redeem and
 *  witness scripts are stored and looked up under it; ids order as unsigned byte strings. */
class ScriptId : public uint160
{
public:
    ScriptId() = default;
    explicit ScriptId(const CScript& script);
    explicit ScriptId(const uint160& id) : uint160(id) {}
};

/** The witness of one input: a stack of byte strings, element 0 at the bottom. Empty means no witness. */
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull()
    {
        stack.clear();
        stack.shrink_to_fit();
    }

    /** "CScriptWitness(" + the hex of each element, joined by ", ", + ")". */
    std::string ToString() const;
};

/** The tapscript success opcodes (OP_SUCCESSx), the ModernSig opcodes among them. */
bool IsOpSuccessCode(opcodetype opcode);

/** Whether data pushed with the push opcode (0x00..0x4e; anything else is a programming error) uses the shortest
 *  form: OP_0 for empty, no push at all for a single byte 1-16 or 0x81, else the smallest prefix. */
bool IsMinimalPush(std::span<const unsigned char> data, opcodetype opcode);

/** Version 1 with the program 0x4e 0x73 (the pay-to-anchor output). */
bool IsPayToAnchorProgram(int version, std::span<const unsigned char> program);

/** Data accounting of the relay policy: the data bytes of a 5-item envelope-style witness, or 0 when it does not
 *  match. */
uint32_t MatchDataWitness(const CScriptWitness& witness);

namespace script_detail {
inline void Append(CScript& s, opcodetype op) { s.AppendOpcode(op); }
inline void Append(CScript& s, const CScript& other) { s.insert(s.end(), other.begin(), other.end()); }
inline void Append(CScript& s, std::span<const unsigned char> bytes) { s.PushData(bytes); }
inline void Append(CScript& s, const std::vector<unsigned char>& bytes) { s.PushData(bytes); }
template <typename T>
    requires std::is_integral_v<T>
void Append(CScript& s, T value)
{
    s.PushInteger(static_cast<int64_t>(value));
}
} // namespace script_detail

/**
 * Builds a script from its arguments in order: opcodes are appended, integers pushed as script numbers, byte
 * vectors pushed as data and scripts concatenated raw. A first argument that is a script rvalue is moved in.
 */
template <typename... Args>
CScript BuildScriptFrom(Args&&... args)
{
    CScript ret;
    [[maybe_unused]] bool first{true};
    auto add = [&]<typename A>(A&& arg) {
        if constexpr (std::is_same_v<std::remove_cvref_t<A>, CScript> && std::is_rvalue_reference_v<A&&>) {
            if (first) {
                ret = std::move(arg);
                first = false;
                return;
            }
        }
        script_detail::Append(ret, std::forward<A>(arg));
        first = false;
    };
    (add(std::forward<Args>(args)), ...);
    return ret;
}

#endif // ORRINDEL_SCRIPT_SCRIPT_H
