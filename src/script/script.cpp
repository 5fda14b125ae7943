/*
 * Encodes, decodes and classifies scripts held as raw bytes. ReadScriptOp is the single decoder:
 * the sigop counts, push checks and data accounting step through a script with it, and each caller
 * decides what a malformed operation means. The fixed pattern tests skip decoding and compare
 * bytes at known positions once the size has matched. Building runs the other way, with
 * PushInteger choosing between a one-byte opcode and a data push of the ScriptNumber encoding.
 */
#include <script/script.h>

#include <crypto/hex_base.h>
#include <pubkey.h>

#include <array>
#include <cassert>
#include <cstring>

namespace {
// Names of 0x61 (OP_NOP) through 0xba (OP_CHECKSIGADD), in code order.
constexpr std::array<const char*, 0xba - 0x61 + 1> NAMED_OPS{
    "OP_NOP", "OP_VER", "OP_IF", "OP_NOTIF", "OP_VERIF", "OP_VERNOTIF", "OP_ELSE", "OP_ENDIF", "OP_VERIFY",
    "OP_RETURN", "OP_TOALTSTACK", "OP_FROMALTSTACK", "OP_2DROP", "OP_2DUP", "OP_3DUP", "OP_2OVER", "OP_2ROT",
    "OP_2SWAP", "OP_IFDUP", "OP_DEPTH", "OP_DROP", "OP_DUP", "OP_NIP", "OP_OVER", "OP_PICK", "OP_ROLL", "OP_ROT",
    "OP_SWAP", "OP_TUCK", "OP_CAT", "OP_SUBSTR", "OP_LEFT", "OP_RIGHT", "OP_SIZE", "OP_INVERT", "OP_AND", "OP_OR",
    "OP_XOR", "OP_EQUAL", "OP_EQUALVERIFY", "OP_RESERVED1", "OP_RESERVED2", "OP_1ADD", "OP_1SUB", "OP_2MUL",
    "OP_2DIV", "OP_NEGATE", "OP_ABS", "OP_NOT", "OP_0NOTEQUAL", "OP_ADD", "OP_SUB", "OP_MUL", "OP_DIV", "OP_MOD",
    "OP_LSHIFT", "OP_RSHIFT", "OP_BOOLAND", "OP_BOOLOR", "OP_NUMEQUAL", "OP_NUMEQUALVERIFY", "OP_NUMNOTEQUAL",
    "OP_LESSTHAN", "OP_GREATERTHAN", "OP_LESSTHANOREQUAL", "OP_GREATERTHANOREQUAL", "OP_MIN", "OP_MAX", "OP_WITHIN",
    "OP_RIPEMD160", "OP_SHA1", "OP_SHA256", "OP_HASH160", "OP_HASH256", "OP_CODESEPARATOR", "OP_CHECKSIG",
    "OP_CHECKSIGVERIFY", "OP_CHECKMULTISIG", "OP_CHECKMULTISIGVERIFY", "OP_NOP1", "OP_CHECKLOCKTIMEVERIFY",
    "OP_CHECKSEQUENCEVERIFY", "OP_NOP4", "OP_NOP5", "OP_NOP6", "OP_NOP7", "OP_NOP8", "OP_NOP9", "OP_NOP10",
    "OP_CHECKSIGADD"};

// Reads n bytes, least significant first. The caller must have checked that they are there, and n
// may be at most 4, since a shift by 32 or more is undefined for this type.
uint32_t ReadLE(const uint8_t* p, size_t n)
{
    uint32_t v{0};
    for (size_t i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
    return v;
}
} // namespace

std::string GetOpName(opcodetype opcode)
{
    switch (opcode) {
    case OP_0: return "0";
    case OP_PUSHDATA1: return "OP_PUSHDATA1";
    case OP_PUSHDATA2: return "OP_PUSHDATA2";
    case OP_PUSHDATA4: return "OP_PUSHDATA4";
    case OP_1NEGATE: return "-1";
    case OP_RESERVED: return "OP_RESERVED";
    case OP_CHECKMODERNSIG: return "OP_CHECKMODERNSIG";
    case OP_CHECKMODERNPOLICY: return "OP_CHECKMODERNPOLICY";
    case OP_INVALIDOPCODE: return "OP_INVALIDOPCODE";
    default: break;
    }
    // OP_RESERVED (0x50) sits just below OP_1, so OP_5 (0x55) gives "5". OP_RESERVED itself was
    // handled in the switch.
    if (opcode >= OP_1 && opcode <= OP_16) return std::to_string(opcode - OP_RESERVED);
    if (opcode >= OP_NOP && opcode <= OP_CHECKSIGADD) return NAMED_OPS[opcode - OP_NOP];
    return "OP_UNKNOWN";
}

ScriptNumber::ScriptNumber(std::span<const unsigned char> bytes, bool require_minimal, size_t max_size)
{
    // Bad input leaves by exception here, ahead of the assert, which only a max_size above 8 can
    // reach.
    if (bytes.size() > max_size) throw scriptnum_error("script number overflow");
    if (require_minimal && !IsMinimallyEncoded(bytes)) throw scriptnum_error("non-minimally encoded script number");
    // max_size is at most a handful of bytes at every call site; more than 8 would not fit the value.
    assert(bytes.size() <= 8);
    // An early exit is needed: with no bytes, back() is undefined and size() - 1 in the shift
    // below would wrap.
    if (bytes.empty()) {
        m_value = 0;
        return;
    }
    uint64_t result{0};
    for (size_t i = 0; i < bytes.size(); ++i) result |= uint64_t{bytes[i]} << (8 * i);
    // The sign is bit 7 of the last byte and not part of the magnitude. For {0xe8, 0x83}, result
    // is 0x83e8 and sign_bit 0x8000, which leaves 0x03e8 and so the value -1000.
    const uint64_t sign_bit = uint64_t{0x80} << (8 * (bytes.size() - 1));
    if (bytes.back() & 0x80) {
        m_value = -static_cast<int64_t>(result & ~sign_bit);
    } else {
        m_value = static_cast<int64_t>(result);
    }
}

bool ScriptNumber::IsMinimallyEncoded(std::span<const unsigned char> bytes)
{
    if (bytes.empty()) return true;
    // The last byte may only be 0x00 or 0x80 when it is needed to carry the sign away from the magnitude's top bit.
    if ((bytes.back() & 0x7f) == 0) {
        // {0xff, 0x00} passes as 255, because 0xff alone would read as -127. {0x7f, 0x00} fails,
        // as do a lone 0x00 and a lone 0x80 (negative zero).
        if (bytes.size() <= 1 || (bytes[bytes.size() - 2] & 0x80) == 0) return false;
    }
    return true;
}

std::vector<unsigned char> ScriptNumber::Serialize(int64_t value)
{
    std::vector<unsigned char> result;
    if (value == 0) return result;
    const bool neg = value < 0;
    // Through unsigned arithmetic so that the magnitude of INT64_MIN is well defined.
    uint64_t absvalue = neg ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    while (absvalue) {
        result.push_back(absvalue & 0xff);
        absvalue >>= 8;
    }
    // When the magnitude already uses the top bit, the sign needs a byte of its own: 128 becomes
    // {0x80, 0x00} and -128 {0x80, 0x80}, while -5 fits in {0x85}. Zero has returned above, so
    // back() exists.
    if (result.back() & 0x80) {
        result.push_back(neg ? 0x80 : 0x00);
    } else if (neg) {
        result.back() |= 0x80;
    }
    return result;
}

bool ReadScriptOp(CScriptBase::const_iterator& pc, CScriptBase::const_iterator end, opcodetype& opcode,
                  std::vector<unsigned char>* data)
{
    // The real opcode is stored only at the very end, so a truncated push leaves the caller with
    // OP_INVALIDOPCODE.
    opcode = OP_INVALIDOPCODE;
    if (data) data->clear();
    if (pc >= end) return false;

    const unsigned int op = *pc++;
    // Opcodes above OP_PUSHDATA4 carry no payload. OP_0 takes this branch with size 0 and yields
    // empty data.
    if (op <= OP_PUSHDATA4) {
        size_t size{0};
        if (op < OP_PUSHDATA1) {
            size = op;
        } else {
            const size_t len_bytes = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : 4;
            if (static_cast<size_t>(end - pc) < len_bytes) return false;
            size = ReadLE(pc, len_bytes);
            pc += len_bytes;
        }
        // Compares against the bytes that remain instead of forming pc + size, which for a large
        // claimed length would point far outside the script.
        if (static_cast<size_t>(end - pc) < size) return false;
        if (data) data->assign(pc, pc + size);
        pc += size;
    }
    opcode = static_cast<opcodetype>(op);
    return true;
}

CScript& CScript::AppendOpcode(int opcode)
{
    if (opcode < 0 || opcode > 0xff) throw std::runtime_error("CScript::operator<<(): invalid opcode");
    push_back(static_cast<uint8_t>(opcode));
    return *this;
}

CScript& CScript::PushLengthPrefix(size_t n)
{
    // A length of 75 is its own opcode, 0x4b; 76 would collide with OP_PUSHDATA1, so it becomes
    // 0x4c 0x4c. 300 (0x012c) becomes 0x4d 0x2c 0x01, low byte first as ReadScriptOp expects.
    if (n < OP_PUSHDATA1) {
        push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xff) {
        push_back(OP_PUSHDATA1);
        push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
        push_back(OP_PUSHDATA2);
        push_back(static_cast<uint8_t>(n));
        push_back(static_cast<uint8_t>(n >> 8));
    } else {
        push_back(OP_PUSHDATA4);
        for (int i = 0; i < 4; ++i) push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    return *this;
}

// Keeps the data as given and never switches to a number opcode: the single byte 0x05 is written
// as 0x01 0x05, a form IsMinimalPush rejects. PushInteger(5) writes 0x55 instead. The bytes must
// not view this script's own storage, which may move while the prefix is appended.
CScript& CScript::PushData(std::span<const unsigned char> bytes)
{
    PushLengthPrefix(bytes.size());
    insert(end(), bytes.begin(), bytes.end());
    return *this;
}

CScript& CScript::PushInteger(int64_t value)
{
    if (value == -1 || (value >= 1 && value <= 16)) {
        // The offset is 0x50, so -1 lands on OP_1NEGATE (0x4f) and 16 on OP_16 (0x60). Zero would
        // land on OP_RESERVED and therefore has its own branch.
        push_back(static_cast<uint8_t>(value + (OP_1 - 1)));
    } else if (value == 0) {
        push_back(OP_0);
    } else {
        PushData(ScriptNumber::Serialize(value));
    }
    return *this;
}

void CScript::ReleaseStorage()
{
    clear();
    shrink_to_fit();
}

int CScript::DecodeOP_N(opcodetype opcode)
{
    if (opcode == OP_0) return 0;
    assert(opcode >= OP_1 && opcode <= OP_16);
    return static_cast<int>(opcode) - static_cast<int>(OP_1 - 1);
}

opcodetype CScript::EncodeOP_N(int n)
{
    assert(n >= 0 && n <= 16);
    if (n == 0) return OP_0;
    return static_cast<opcodetype>(OP_1 + n - 1);
}

unsigned int CScript::CountSigOps(bool accurate) const
{
    unsigned int n{0};
    const_iterator pc = begin();
    opcodetype last_opcode = OP_INVALIDOPCODE;
    opcodetype opcode;
    while (pc < end()) {
        if (!GetOp(pc, opcode)) break;
        if (opcode == OP_CHECKSIG || opcode == OP_CHECKSIGVERIFY) {
            n++;
        } else if (opcode == OP_CHECKMULTISIG || opcode == OP_CHECKMULTISIGVERIFY) {
            // For OP_2, three keys, OP_3, OP_CHECKMULTISIG this adds 3, or 20 when not accurate.
            // OP_0 as the key count, or a count pushed as data, is outside the range and also adds
            // 20.
            if (accurate && last_opcode >= OP_1 && last_opcode <= OP_16) {
                n += DecodeOP_N(last_opcode);
            } else {
                n += MAX_PUBKEYS_PER_MULTISIG;
            }
        }
        last_opcode = opcode;
    }
    return n;
}

unsigned int CScript::P2SHSigOpCount(const CScript& script_sig) const
{
    if (!IsP2SHPattern()) return CountSigOps(true);

    // The redeem script is the last thing script_sig pushes.
    const_iterator pc = script_sig.begin();
    // GetOp clears and refills data for each operation, so after the loop it holds what the last
    // one pushed. If that was OP_1 to OP_16, or script_sig is empty, data is empty and the count
    // is 0.
    std::vector<unsigned char> data;
    opcodetype opcode;
    while (pc < script_sig.end()) {
        if (!script_sig.GetOp(pc, opcode, data)) return 0;
        if (opcode > OP_16) return 0;
    }
    const CScript subscript(data);
    return subscript.CountSigOps(true);
}

bool CScript::IsP2SHPattern() const
{
    // The size test guards the indexing. The 23 bytes are OP_HASH160, a direct push of 20 bytes
    // and OP_EQUAL; the same hash pushed through OP_PUSHDATA1 does not match.
    return size() == 23 && (*this)[0] == OP_HASH160 && (*this)[1] == 0x14 && (*this)[22] == OP_EQUAL;
}

bool CScript::IsP2WSHPattern() const
{
    return size() == 34 && (*this)[0] == OP_0 && (*this)[1] == 0x20;
}

bool CScript::IsPayToAnchorPattern() const
{
    return size() == 4 && (*this)[0] == OP_1 && (*this)[1] == 0x02 && (*this)[2] == 0x4e && (*this)[3] == 0x73;
}

// Same test as IsPayToAnchorPattern, for a program already split by MatchWitnessProgram.
bool IsPayToAnchorProgram(int version, std::span<const unsigned char> program)
{
    return version == 1 && program.size() == 2 && program[0] == 0x4e && program[1] == 0x73;
}

bool CScript::MatchWitnessProgram(int& version, std::vector<unsigned char>& program) const
{
    if (size() < 4 || size() > 42) return false;
    if ((*this)[0] != OP_0 && ((*this)[0] < OP_1 || (*this)[0] > OP_16)) return false;
    // The second byte must account for exactly the rest of the script. With the size limits above
    // it is 2 to 40, hence always a direct push: 0x20 + 2 = 34 for a 32-byte program.
    if (size_t((*this)[1]) + 2 != size()) return false;
    version = DecodeOP_N(static_cast<opcodetype>((*this)[0]));
    program.assign(begin() + 2, end());
    return true;
}

bool CScript::OnlyPushesFrom(const_iterator pc) const
{
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode)) return false;
        if (opcode > OP_16) return false;
    }
    return true;
}

bool CScript::AllOpsValid() const
{
    const_iterator pc = begin();
    std::vector<unsigned char> data;
    while (pc < end()) {
        opcodetype opcode;
        if (!GetOp(pc, opcode, data)) return false;
        // Data is empty after an operation that is not a push, so the size limit affects pushes
        // alone.
        if (opcode > MAX_OPCODE || data.size() > MAX_PUSH_BYTES) return false;
    }
    return true;
}

bool IsOpSuccessCode(opcodetype opcode)
{
    // The ranges skip opcodes that keep a meaning, such as 130 (OP_SIZE). The last one starts
    // right after OP_CHECKSIGADD (186) and stops before OP_INVALIDOPCODE (255).
    return opcode == 80 || opcode == 98 || (opcode >= 126 && opcode <= 129) || (opcode >= 131 && opcode <= 134) ||
           (opcode >= 137 && opcode <= 138) || (opcode >= 141 && opcode <= 142) || (opcode >= 149 && opcode <= 153) ||
           (opcode >= 187 && opcode <= 254);
}

bool IsMinimalPush(std::span<const unsigned char> data, opcodetype opcode)
{
    assert(0 <= opcode && opcode <= OP_PUSHDATA4);
    if (data.empty()) return opcode == OP_0;
    // A single byte 1-16 or 0x81 has a one-byte opcode of its own (OP_1..OP_16, OP_1NEGATE).
    if (data.size() == 1 && ((data[0] >= 1 && data[0] <= 16) || data[0] == 0x81)) return false;
    // For a direct push the opcode equals the length, so 80 bytes need OP_PUSHDATA1 and fail with
    // OP_PUSHDATA2.
    if (data.size() <= 75) return opcode == data.size();
    if (data.size() <= 255) return opcode == OP_PUSHDATA1;
    if (data.size() <= 65535) return opcode == OP_PUSHDATA2;
    return true;
}

size_t CScript::StampPayloadBytes(size_t limit) const
{
    if (size() != 34 || (*this)[0] != 0x00 || (*this)[1] != 0x20) return 0;
    // The length is big-endian here, unlike the push lengths in ReadLE.
    const size_t len = (size_t{(*this)[2]} << 8) | (*this)[3];
    // 32-byte chunks needed for the two length bytes plus the payload.
    const size_t units = ((len + 1) >> 5) + 1;
    // A length of 30 fills one chunk (30 + 2 = 32), 31 needs two. There is always at least one
    // chunk, which is why a limit of 0 never matches.
    if (units > limit) return 0;
    static constexpr char TAG[] = "stamp";
    for (size_t i = 0; i < 5; ++i) {
        // Setting bit 0x20 folds ASCII capitals to lower case. The colon is compared exactly,
        // since folding would also let 0x1a through.
        if (((*this)[4 + i] | 0x20) != TAG[i]) return 0;
    }
    if ((*this)[9] != ':') return 0;
    return units * 41;
}

uint32_t MatchDataWitness(const CScriptWitness& witness)
{
    const auto& stack = witness.stack;
    if (stack.size() != 5 || stack[4].size() != 65) return 0;
    const CScript script(stack[3]);
    bool found_tag{false};
    uint32_t key_checks{0};
    opcodetype prev = OP_INVALIDOPCODE;
    std::vector<unsigned char> data;
    CScript::const_iterator pc = script.begin();
    opcodetype opcode;
    while (script.GetOp(pc, opcode, data)) {
        if (opcode <= OP_PUSHDATA4 && data.size() == 2 && data[0] == 0x6f && data[1] == 0x70) found_tag = true;
        // A previous opcode of 0x20 is a direct push of 32 bytes. With a 200-byte script, two such
        // pairs and 500 bytes in stack[0], the result is 700 - 68 = 632.
        if (opcode == OP_CHECKSIGVERIFY && prev == 0x20) ++key_checks;
        prev = opcode;
    }
    if (!found_tag) return 0;
    // Each 32-byte key with its OP_CHECKSIGVERIFY (34 bytes) is the signing part, not data.
    const uint64_t total = uint64_t{stack[3].size()} + stack[0].size();
    const uint64_t keys = uint64_t{34} * key_checks;
    return total > keys ? static_cast<uint32_t>(total - keys) : 0;
}

std::pair<size_t, size_t> CScript::CountDataBytes(size_t limit, const CScriptWitness* witness) const
{
    // The two special rules take precedence and replace the scan below. A matching stamp never
    // yields 0, so 0 can stand for no match.
    if (const size_t stamp = StampPayloadBytes(limit)) return {0, stamp};
    if (witness) {
        if (const uint32_t w = MatchDataWitness(*witness)) return {0, w};
    }
    size_t cond_depth{0};
    size_t envelope_depth{0};
    opcodetype prev = OP_INVALIDOPCODE;
    size_t data_start{0};
    size_t total{0};
    const_iterator pc = begin();
    while (pc < end()) {
        const size_t pos = pc - begin();
        opcodetype opcode;
        if (!GetOp(pc, opcode)) return {0, size()};
        const size_t after = pc - begin();
        if (opcode == OP_IF || opcode == OP_NOTIF) {
            ++cond_depth;
            if (envelope_depth > 0) {
                // Conditionals inside an envelope only deepen it, so that an inner OP_ENDIF does
                // not close it early. For OP_0 OP_IF, a 3-byte push and OP_ENDIF, data_start is 1
                // and after is 7, giving 7 bytes.
                ++envelope_depth;
            } else if (opcode == OP_IF && prev == OP_0) {
                envelope_depth = 1;
                data_start = pos;
            }
        } else if (opcode == OP_ENDIF) {
            if (cond_depth == 0) return {0, size()};
            --cond_depth;
            if (envelope_depth > 0 && --envelope_depth == 0) {
                total += (after - data_start) + 1; // + 1 for the OP_0 before the OP_IF
            }
        } else if (opcode == OP_RETURN && cond_depth == 0) {
            // Discards what was totalled so far and reports the whole script as unspendable. An
            // open envelope implies cond_depth above 0, so an OP_RETURN inside one does not end
            // the scan.
            return {size(), 0};
        } else if (envelope_depth == 0) {
            if (opcode <= OP_PUSHDATA4) {
                // data_start is shared with the envelope rule; this branch runs only outside
                // envelopes and so cannot overwrite an open one's start. A 10-byte push followed
                // by OP_DROP counts 12 bytes.
                data_start = pos;
            } else if (opcode == OP_DROP && prev <= OP_PUSHDATA4) {
                total += after - data_start;
            }
        }
        prev = opcode;
    }
    // An envelope that is never closed has added nothing to total.
    return {0, total};
}

std::string CScriptWitness::ToString() const
{
    std::string ret = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i) ret += ", ";
        ret += EncodeHex(stack[i]);
    }
    return ret + ")";
}

// Hashes the exact bytes, so scripts that push the same data with different prefixes get different
// ids.
ScriptId::ScriptId(const CScript& script) : uint160(Hash160(std::span{script.data(), script.size()})) {}
