#include <core_io.h>

#include <json/json_text.h>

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

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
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

/**
 * Compact JSON text written member by member, byte for byte as the tree writer writes the same members: a block's
 * detailed view is hundreds of thousands of members, and a tree of them costs more in allocations and page faults than
 * all the text. Keys are literals of this file, which need no escapes.
 */
class TextObject
{
public:
    explicit TextObject(std::string& out) : m_out{out} { m_out.push_back('{'); }
    void Close() { m_out.push_back('}'); }

    std::string& Key(std::string_view key)
    {
        m_out += m_first ? "\"" : ",\"";
        m_first = false;
        m_out += key;
        m_out += "\":";
        return m_out;
    }
    void String(std::string_view key, std::string_view value) { JsonAppendString(value, Key(key)); }
    /** Bytes as hex text: digits only, so nothing to escape. */
    void Hex(std::string_view key, std::span<const uint8_t> bytes) { AppendHexString(bytes, Key(key)); }
    /** A hash as GetHex writes it: its bytes last to first. */
    template <typename Hash>
    void HashHex(std::string_view key, const Hash& hash)
    {
        std::array<uint8_t, 32> reversed;
        std::reverse_copy(hash.begin(), hash.end(), reversed.begin());
        Hex(key, reversed);
    }
    template <typename T>
    void Integer(std::string_view key, T value)
    {
        std::string& out{Key(key)};
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof(buf), value).ptr);
    }
    void Bool(std::string_view key, bool value) { Key(key) += value ? "true" : "false"; }
    void Amount(std::string_view key, CAmount amount) { AppendAmountText(amount, Key(key)); }

    static void AppendHexString(std::span<const uint8_t> bytes, std::string& out)
    {
        out.push_back('"');
        const size_t at{out.size()};
        out.resize(at + 2 * bytes.size());
        EncodeHexTo(bytes, out.data() + at);
        out.push_back('"');
    }

private:
    std::string& m_out;
    bool m_first{true};
};

/** The script's bytes, for a member whose value is their hex: the text form writes the digits in place. */
struct ScriptHex {
    const CScript& script;
};

/**
 * The members of an output-script object, in their order, each handed to put(key, value) (every value is a string,
 * "hex" given as ScriptHex): the tree and the text forms come from this one list.
 */
template <typename Put>
void ForEachScriptPubKeyMember(const CScript& script, bool include_hex, bool include_address,
                               const SigningProvider* provider, Put&& put)
{
    put("asm", ScriptToAsm(script, /*attempt_sighash_decode=*/false));
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = SolveScript(script, solutions);
    // An address descriptor, the one inferred for most outputs, is "addr(<address>)#<checksum>": the address it names
    // is the one shown, and its checksum (bech32 above all) is not computed twice.
    std::string desc_address;
    if (include_address) {
        std::string desc;
        CTxDestination dest;
        if (!provider && type == OutputScriptType::WITNESS_V0_KEYHASH && DestinationFromScript(script, dest)) {
            // What inference gives a key-hash witness output when nothing knows its key: the address descriptor
            // (the output type of nearly every output), written without building the descriptor.
            desc_address = EncodeAddress(dest);
            desc = AppendDescriptorChecksum("addr(" + desc_address + ")");
        } else {
            desc = InferDescriptorFromScript(script, provider ? *provider : g_empty_signing_provider)->ToText();
            constexpr std::string_view ADDR_OPEN{"addr("};
            constexpr std::string_view ADDR_CLOSE{")#"};
            if (const size_t close{desc.rfind(ADDR_CLOSE)}; desc.starts_with(ADDR_OPEN) && close != std::string::npos) {
                desc_address.assign(desc, ADDR_OPEN.size(), close - ADDR_OPEN.size());
            }
        }
        put("desc", std::move(desc));
    }
    if (include_hex) put("hex", ScriptHex{script});
    if (include_address && type != OutputScriptType::PUBKEY) {
        CTxDestination dest;
        // The descriptor's address came from the same destination of the same script.
        if (DestinationFromScript(script, dest)) {
            put("address", desc_address.empty() ? EncodeAddress(dest) : std::move(desc_address));
        }
    }
    put("type", OutputScriptTypeName(type));
}

/** The "scriptPubKey" object of an output or a spent coin, with hex and address, as text. */
void AppendScriptPubKeyText(const CScript& script, std::string& out)
{
    TextObject object{out};
    ForEachScriptPubKeyMember(script, /*include_hex=*/true, /*include_address=*/true, /*provider=*/nullptr,
                              [&](std::string_view key, const auto& value) {
                                  if constexpr (std::is_same_v<std::decay_t<decltype(value)>, ScriptHex>) {
                                      object.Hex(key, value.script);
                                  } else {
                                      object.String(key, value);
                                  }
                              });
    object.Close();
}

/** The "scriptSig" object of an input: asm with signature hash types by name, and hex. */
void AppendInputScriptText(const CScript& script, std::string& out)
{
    TextObject object{out};
    object.String("asm", ScriptToAsm(script, /*attempt_sighash_decode=*/true));
    object.Hex("hex", script);
    object.Close();
}

/** The "prevout" object of an input: the coin it spent. */
void AppendPrevoutText(const Coin& coin, std::string& out)
{
    TextObject object{out};
    object.Bool("generated", coin.IsCoinBase());
    object.Integer("height", uint64_t{coin.nHeight});
    object.Amount("value", coin.out.nValue);
    AppendScriptPubKeyText(coin.out.scriptPubKey, object.Key("scriptPubKey"));
    object.Close();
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

void AppendAmountText(CAmount amount, std::string& out)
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
    out.append(text, pos);
}

JsonValue AmountToJSON(CAmount amount)
{
    std::string text;
    AppendAmountText(amount, text);
    return JsonValue{JsonValue::Number, std::move(text)};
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
    out.ReserveElements(out.Size() + 5);
    core_write::ForEachScriptPubKeyMember(script, include_hex, include_address, provider,
                                          [&](std::string_view key, auto&& value) {
                                              if constexpr (std::is_same_v<std::decay_t<decltype(value)>,
                                                                           core_write::ScriptHex>) {
                                                  out.PutMember(std::string{key}, EncodeHex(value.script));
                                              } else {
                                                  out.PutMember(std::string{key}, std::move(value));
                                              }
                                          });
}

namespace {
/** The keys TxToUniv may write: an entry holding none of them takes the transaction's members as one text. */
constexpr std::array<std::string_view, 12> TX_MEMBER_KEYS{"txid",     "hash", "version", "size",
                                                          "vsize",    "weight", "locktime", "vin",
                                                          "vout",     "fee",    "blockhash", "hex"};
} // namespace

void AppendTxText(const CTransaction& tx, const uint256& block_hash, bool include_hex, const CTxUndo* undo,
                  TxVerbosity verbosity, std::string& out)
{
    CHECK_NONFATAL(verbosity >= TxVerbosity::SHOW_DETAILS);
    // The coins are taken by input position: a record that does not cover every input belongs to another
    // transaction (or is damaged) and must not be read past its end.
    if (undo) CHECK_NONFATAL(undo->vprevout.size() >= tx.vin.size());

    using core_write::TextObject;
    TextObject entry{out};
    entry.HashHex("txid", tx.GetHash());
    entry.HashHex("hash", tx.GetWtxid());
    entry.Integer("version", uint64_t{tx.version});
    entry.Integer("size", uint64_t{tx.SerializedSizeWithWitness()});
    const int64_t weight = GetTransactionWeight(tx);
    entry.Integer("vsize", VirtualSizeFromWeight(weight, /*sigop_cost=*/0, /*bytes_per_sigop=*/0));
    entry.Integer("weight", weight);
    entry.Integer("locktime", uint64_t{tx.nLockTime});

    const bool coinbase = tx.IsCoinBase();
    core_write::AmountSum spent;
    std::string& vin{entry.Key("vin")};
    vin.push_back('[');
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin = tx.vin[i];
        if (i > 0) vin.push_back(',');
        TextObject in{vin};
        if (coinbase) {
            in.Hex("coinbase", txin.scriptSig);
        } else {
            in.HashHex("txid", txin.prevout.hash);
            in.Integer("vout", uint64_t{txin.prevout.n});
            core_write::AppendInputScriptText(txin.scriptSig, in.Key("scriptSig"));
        }
        if (!txin.scriptWitness.IsNull()) {
            std::string& witness{in.Key("txinwitness")};
            witness.push_back('[');
            for (size_t j = 0; j < txin.scriptWitness.stack.size(); ++j) {
                if (j > 0) witness.push_back(',');
                TextObject::AppendHexString(txin.scriptWitness.stack[j], witness);
            }
            witness.push_back(']');
        }
        if (undo) {
            const Coin& coin = undo->vprevout[i];
            spent.Add(coin.out.nValue);
            if (verbosity == TxVerbosity::SHOW_PREVOUT_DETAILS) core_write::AppendPrevoutText(coin, in.Key("prevout"));
        }
        in.Integer("sequence", uint64_t{txin.nSequence});
        in.Close();
    }
    vin.push_back(']');

    core_write::AmountSum paid;
    std::string& vout{entry.Key("vout")};
    vout.push_back('[');
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const CTxOut& txout = tx.vout[i];
        if (i > 0) vout.push_back(',');
        TextObject output{vout};
        output.Amount("value", txout.nValue);
        output.Integer("n", uint64_t{i});
        core_write::AppendScriptPubKeyText(txout.scriptPubKey, output.Key("scriptPubKey"));
        output.Close();
        if (undo) paid.Add(txout.nValue);
    }
    vout.push_back(']');

    if (undo) {
        CAmount fee{0};
        if (spent.overflowed || paid.overflowed || __builtin_sub_overflow(spent.value, paid.value, &fee)) fee = -1;
        CHECK_NONFATAL(MoneyRange(fee));
        entry.Amount("fee", fee);
    }
    if (!block_hash.IsNull()) entry.HashHex("blockhash", block_hash);
    if (include_hex) {
        // Counted first, so that the bytes land in one allocation instead of a buffer grown field by field.
        std::vector<unsigned char> bytes;
        bytes.reserve(GetSerializedSize(TX_PARAMS_WITNESS(tx)));
        VectorWriter{bytes, 0, TX_PARAMS_WITNESS(tx)};
        entry.Hex("hex", bytes);
    }
    entry.Close();
}

namespace {
/** About the length of AppendTxText's text, a little over rather than under: the text is then written into one
 *  buffer, not regrown and copied as it doubles (each output's members take about 200 bytes and four characters per
 *  script byte, each input about 150 and twice its witness and four times its script's bytes). */
size_t TxTextSizeHint(const CTransaction& tx, bool include_hex, const CTxUndo* undo, TxVerbosity verbosity)
{
    const auto output_hint{[](const CScript& script) { return 200 + 4 * script.size(); }};
    size_t size{400};
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const CTxIn& txin{tx.vin[i]};
        size += 150 + 4 * txin.scriptSig.size();
        for (const auto& item : txin.scriptWitness.stack) size += 2 * item.size() + 3;
        if (undo && verbosity == TxVerbosity::SHOW_PREVOUT_DETAILS && i < undo->vprevout.size()) {
            size += 60 + output_hint(undo->vprevout[i].out.scriptPubKey);
        }
    }
    for (const CTxOut& txout : tx.vout) size += output_hint(txout.scriptPubKey);
    if (include_hex) size += 2 * tx.SerializedSizeWithWitness();
    return size;
}
} // namespace

JsonValue TxToJSONText(const CTransaction& tx, const uint256& block_hash, bool include_hex, const CTxUndo* undo,
                       TxVerbosity verbosity)
{
    std::string text;
    text.reserve(TxTextSizeHint(tx, include_hex, undo, verbosity));
    AppendTxText(tx, block_hash, include_hex, undo, verbosity, text);
    // Hex digits, script and descriptor texts and addresses: ASCII alone, which reads back as it is.
    return JsonValue::PreRendered(JsonValue::Object, std::move(text));
}

void TxToUniv(const CTransaction& tx, const uint256& block_hash, JsonValue& entry, bool include_hex,
              const CTxUndo* undo, TxVerbosity verbosity)
{
    JsonValue object{TxToJSONText(tx, block_hash, include_hex, undo, verbosity)};
    entry.RequireKind(JsonValue::Object);
    const std::vector<std::string>& keys{entry.MemberKeys()};
    const bool disjoint{std::none_of(keys.begin(), keys.end(), [](const std::string& key) {
        return std::find(TX_MEMBER_KEYS.begin(), TX_MEMBER_KEYS.end(), key) != TX_MEMBER_KEYS.end();
    })};
    if (keys.empty()) {
        entry = std::move(object);
    } else if (disjoint) {
        entry.MergeMembers(std::move(object));
    } else {
        // A member already there keeps its place and takes the new value.
        const std::vector<std::string>& tx_keys{object.MemberKeys()};
        const std::vector<JsonValue>& tx_values{object.MemberValues()};
        for (size_t i = 0; i < tx_keys.size(); ++i) entry.PutMember(tx_keys[i], tx_values[i]);
    }
}
