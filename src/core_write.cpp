#include <core_io.h>

#include <addresstype.h>
#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/script_flags.h>
#include <script/sig_encoding.h>
#include <script/solver.h>
#include <serialize.h>
#include <streams.h>
#include <textformat.h>
#include <uint256.h>
#include <undo.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace core_write {
namespace {

/** The opcode names the script language accepts: each named opcode (OP_RESERVED and OP_NOP to the last
 *  defined one) under its full name and under the name without "OP_". Built at first use. */
const std::map<std::string, opcodetype, std::less<>>& OpcodeNameTable()
{
    static const std::map<std::string, opcodetype, std::less<>> table = [] {
        std::map<std::string, opcodetype, std::less<>> names;
        const auto add = [&names](unsigned int op) {
            const std::string name = GetOpName(static_cast<opcodetype>(op));
            if (name == "OP_UNKNOWN") return;
            names[name] = static_cast<opcodetype>(op);
            if (name.starts_with("OP_")) names[name.substr(3)] = static_cast<opcodetype>(op);
        };
        add(OP_RESERVED);
        for (unsigned int op = OP_NOP; op <= MAX_OPCODE; ++op) add(op);
        return names;
    }();
    return table;
}

/** Every character a digit, or a minus sign followed by at least one digit, all the rest digits. */
bool IsNumberToken(std::string_view token)
{
    const std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
    if (digits.empty()) return false;
    for (const char c : digits) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

/** 0xFFFFFFFF: the magnitude limit of numbers in the script language. */
constexpr int64_t SCRIPT_TEXT_NUMBER_LIMIT = 0xFFFFFFFFLL;

/** The sighash byte name of a push that is a strictly encoded signature, or nothing. */
const std::string* SignatureHashName(const std::vector<unsigned char>& push)
{
    // 0x2: strict DER and a defined hash type; 0x400000: the UNIFIED bit counts as defined.
    constexpr uint32_t flags = SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_HARDFORK;
    if (!CheckSignatureEncodingRules(push, flags, nullptr)) return nullptr;
    const auto it = SighashNames.find(push.back());
    return it == SighashNames.end() ? nullptr : &it->second;
}

/** The "scriptSig" object of an input: asm with signature hash types by name, and hex. */
JsonValue InputScriptJSON(const CScript& script)
{
    JsonValue out{JsonValue::Object};
    out.ReserveElements(2);
    out.AppendMember("asm", ScriptToAsm(script, /*attempt_sighash_decode=*/true));
    out.AppendMember("hex", EncodeHex(script));
    return out;
}

/** The "prevout" object of an input: the coin it spent. */
JsonValue PrevoutJSON(const Coin& coin)
{
    JsonValue out{JsonValue::Object};
    out.ReserveElements(4);
    out.AppendMember("generated", coin.IsCoinBase());
    out.AppendMember("height", uint64_t{coin.nHeight});
    out.AppendMember("value", AmountToJSON(coin.out.nValue));
    JsonValue script{JsonValue::Object};
    ScriptPubKeyToJSON(coin.out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
    out.AppendMember("scriptPubKey", std::move(script));
    return out;
}

/** A running sum of amounts that remembers an overflow instead of wrapping; an overflowed sum is never a fee. */
struct AmountSum {
    CAmount value{0};
    bool overflowed{false};
    void Add(CAmount amount) { overflowed |= __builtin_add_overflow(value, amount, &value); }
};

} // namespace
} // namespace core_write

CScript ParseScriptText(std::string_view text)
{
    CScript script;
    for (const std::string_view token : util::SplitStringView<std::string_view>(text, " \t\n")) {
        if (token.empty()) continue;
        if (core_write::IsNumberToken(token)) {
            const std::optional<int64_t> value = ParseDecimal<int64_t>(token);
            if (!value || *value > core_write::SCRIPT_TEXT_NUMBER_LIMIT || *value < -core_write::SCRIPT_TEXT_NUMBER_LIMIT) {
                throw std::runtime_error(
                    "script parse error: decimal numeric value only allowed in the range -0xFFFFFFFF...0xFFFFFFFF");
            }
            script.PushInteger(*value);
        } else if (token.size() > 2 && token.starts_with("0x") && IsHexString(token.substr(2))) {
            const std::vector<uint8_t> raw = ParseHexBytes(token.substr(2));
            script.insert(script.end(), raw.begin(), raw.end());
        } else if (token.size() >= 2 && token.front() == '\'' && token.back() == '\'') {
            const std::string_view inner = token.substr(1, token.size() - 2);
            script.PushData(std::span{reinterpret_cast<const unsigned char*>(inner.data()), inner.size()});
        } else {
            const auto& table = core_write::OpcodeNameTable();
            const auto it = table.find(token);
            if (it == table.end()) throw std::runtime_error("script parse error: unknown opcode");
            script.AppendOpcode(it->second);
        }
    }
    return script;
}

std::string ScriptToRawText(const CScript& script)
{
    std::string out;
    const auto add = [&out](const std::string& item) {
        if (!out.empty()) out += ' ';
        out += item;
    };
    const auto hex_item = [](CScript::const_iterator first, CScript::const_iterator last) {
        return "0x" + EncodeHex(std::span<const uint8_t>{&*first, static_cast<size_t>(last - first)});
    };
    CScript::const_iterator pc = script.begin();
    std::vector<unsigned char> data;
    while (pc < script.end()) {
        const CScript::const_iterator start = pc;
        opcodetype opcode;
        if (!script.GetOp(pc, opcode, data)) {
            add(hex_item(start, script.end()));
            break;
        }
        if (opcode == OP_0) {
            add("0");
        } else if (opcode == OP_1NEGATE || (opcode >= OP_1 && opcode <= OP_16)) {
            add(ToString(static_cast<long long>(opcode) - OP_RESERVED));
        } else if (opcode >= OP_NOP && opcode <= OP_NOP10) {
            add(GetOpName(opcode).substr(3));
        } else if (data.empty()) {
            add(hex_item(start, pc));
        } else {
            const CScript::const_iterator payload = pc - static_cast<std::ptrdiff_t>(data.size());
            add(hex_item(start, payload));
            add(hex_item(payload, pc));
        }
    }
    return out;
}

std::string ScriptToAsm(const CScript& script, bool attempt_sighash_decode)
{
    std::string out;
    CScript::const_iterator pc = script.begin();
    std::vector<unsigned char> data;
    while (pc < script.end()) {
        if (!out.empty()) out += ' ';
        opcodetype opcode;
        if (!script.GetOp(pc, opcode, data)) {
            out += "[error]";
            break;
        }
        if (opcode > OP_PUSHDATA4) {
            out += GetOpName(opcode);
        } else if (data.size() <= ScriptNumber::DEFAULT_MAX_SIZE) {
            out += ToString(static_cast<long long>(ScriptNumber{data, false}.GetInt64()));
        } else if (const std::string* name = attempt_sighash_decode && !script.IsUnspendable()
                                                  ? core_write::SignatureHashName(data)
                                                  : nullptr) {
            out += EncodeHex(std::span{data}.first(data.size() - 1));
            out += '[';
            out += *name;
            out += ']';
        } else {
            out += EncodeHex(data);
        }
    }
    return out;
}

JsonValue AmountToJSON(CAmount amount)
{
    // Divide first and negate the parts: the lowest amount has no positive counterpart.
    int64_t whole = amount / COIN;
    int64_t fraction = amount % COIN;
    const bool negative = amount < 0;
    if (negative) {
        whole = -whole;
        fraction = -fraction;
    }
    // "%s%d.%08d", written directly: amounts fill every transaction view, and a formatting stream per amount
    // costs more than the rest of the number.
    char text[32];
    char* pos = text;
    if (negative) *pos++ = '-';
    pos = std::to_chars(pos, text + sizeof(text), whole).ptr;
    *pos++ = '.';
    for (int digit = 7; digit >= 0; --digit) {
        pos[digit] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    pos += 8;
    return JsonValue{JsonValue::Number, std::string(text, pos)};
}

JsonValue FeeRateSatPerVbToJSON(const CFeeRate& rate) { return JsonValue{JsonValue::Number, rate.ToPerVbyteText()}; }

std::string SighashToName(int sighash_type)
{
    const auto it = SighashNames.find(static_cast<unsigned char>(sighash_type & 0xff));
    return it == SighashNames.end() ? std::string{} : it->second;
}

std::string EncodeHexTransaction(const CTransaction& tx)
{
    // Counted first, so that the bytes land in one allocation instead of a buffer grown field by field.
    std::vector<unsigned char> bytes;
    bytes.reserve(GetSerializedSize(TX_PARAMS_WITNESS(tx)));
    VectorWriter{bytes, 0, TX_PARAMS_WITNESS(tx)};
    return EncodeHex(bytes);
}

void ScriptPubKeyToJSON(const CScript& script, JsonValue& out, bool include_hex, bool include_address,
                        const SigningProvider* provider)
{
    // Room for the five members at once: a block's detailed view builds one such object per output.
    out.ReserveElements(out.Size() + 5);
    out.PutMember("asm", ScriptToAsm(script, /*attempt_sighash_decode=*/false));
    if (include_address) {
        out.PutMember("desc", InferDescriptorFromScript(script, provider ? *provider : g_empty_signing_provider)->ToText());
    }
    if (include_hex) out.PutMember("hex", EncodeHex(script));
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = SolveScript(script, solutions);
    if (include_address && type != OutputScriptType::PUBKEY) {
        CTxDestination dest;
        if (DestinationFromScript(script, dest)) out.PutMember("address", EncodeAddress(dest));
    }
    out.PutMember("type", OutputScriptTypeName(type));
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, JsonValue& entry, bool include_hex,
              const CTxUndo* undo, TxVerbosity verbosity)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // The coins are taken by input position: a record that does not cover every input belongs to another
    // transaction (or is damaged) and must not be read past its end.
    if (undo) CHECK_NONFATAL(undo->vprevout.size() >= tx.vin.size());

    // Every object below gets its members' room at once; a detailed block view builds hundreds of thousands of
    // them, and growing each member list step by step costs more allocations than the members themselves.
    entry.ReserveElements(entry.Size() + 12);
    entry.PutMember("txid", tx.GetHash().GetHex());
    entry.PutMember("hash", tx.GetWtxid().GetHex());
    entry.PutMember("version", uint64_t{tx.version});
    entry.PutMember("size", uint64_t{tx.SerializedSizeWithWitness()});
    const int64_t weight = GetTransactionWeight(tx);
    entry.PutMember("vsize", VirtualSizeFromWeight(weight, /*sigop_cost=*/0, /*bytes_per_sigop=*/0));
    entry.PutMember("weight", weight);
    entry.PutMember("locktime", uint64_t{tx.nLockTime});

    const bool coinbase = tx.IsCoinBase();
    core_write::AmountSum spent;
    JsonValue vin{JsonValue::Array};
    vin.ReserveElements(tx.vin.size());
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        JsonValue in{JsonValue::Object};
        in.ReserveElements(6);
        if (coinbase) {
            in.AppendMember("coinbase", EncodeHex(txin.scriptSig));
        } else {
            in.AppendMember("txid", txin.prevout.hash.GetHex());
            in.AppendMember("vout", uint64_t{txin.prevout.n});
            in.AppendMember("scriptSig", core_write::InputScriptJSON(txin.scriptSig));
        }
        if (!txin.scriptWitness.IsNull()) {
            JsonValue witness{JsonValue::Array};
            witness.ReserveElements(txin.scriptWitness.stack.size());
            for (const auto& item : txin.scriptWitness.stack) witness.AppendElement(EncodeHex(item));
            in.AppendMember("txinwitness", std::move(witness));
        }
        if (undo) {
            const Coin& coin = undo->vprevout[i];
            spent.Add(coin.out.nValue);
            if (verbosity == TxVerbosity::SHOW_PREVOUT_DETAILS) in.AppendMember("prevout", core_write::PrevoutJSON(coin));
        }
        in.AppendMember("sequence", uint64_t{txin.nSequence});
        vin.AppendElement(std::move(in));
    }
    entry.PutMember("vin", std::move(vin));

    core_write::AmountSum paid;
    JsonValue vout{JsonValue::Array};
    vout.ReserveElements(tx.vout.size());
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout = tx.vout[i];
        JsonValue out{JsonValue::Object};
        out.ReserveElements(3);
        out.AppendMember("value", AmountToJSON(txout.nValue));
        out.AppendMember("n", uint64_t{i});
        JsonValue script{JsonValue::Object};
        ScriptPubKeyToJSON(txout.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
        out.AppendMember("scriptPubKey", std::move(script));
        vout.AppendElement(std::move(out));
        if (undo) paid.Add(txout.nValue);
    }
    entry.PutMember("vout", std::move(vout));

    if (undo) {
        CAmount fee{0};
        if (spent.overflowed || paid.overflowed || __builtin_sub_overflow(spent.value, paid.value, &fee)) fee = -1;
        CHECK_NONFATAL(MoneyRange(fee));
        entry.PutMember("fee", AmountToJSON(fee));
    }
    if (!block_hash.IsNull()) entry.PutMember("blockhash", block_hash.GetHex());
    if (include_hex) entry.PutMember("hex", EncodeHexTransaction(tx));
}
