// Listing the wallet's unspent outputs and locking outputs against coin selection. The wallet core lists the coins
// and keeps the locked set; these handlers read the arguments, render the entries and turn failures into RPC
// errors.

#include <wallet/rpc/unspent.h>

#include <addresstype.h>
#include <core_io.h>
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <interfaces/chain.h>
#include <json/json_text.h>
#include <key_io.h>
#include <policy/feerate.h>
#include <rpc/parameters.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <util/hasher.h>
#include <util/moneystr.h>
#include <wallet/coincontrol.h>
#include <wallet/rpc/util.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wallet {
namespace {

using Kind = RPCResult::Kind;

/** Witness scripts are kept under the 20-byte id of their 32-byte hash. */
ScriptId WitnessScriptId(const WitnessV0ScriptHash& hash)
{
    uint160 id;
    CRIPEMD160().Write(hash.begin(), hash.size()).Finalize(id.begin());
    return ScriptId{id};
}

/** Writes "redeemScript" and "witnessScript" where the provider knows them. */
void PutKnownScripts(const SigningProvider& provider, const CScript& script, const CTxDestination& dest,
                     JsonValue& entry)
{
    CScript inner;
    if (script.IsP2SHPattern()) {
        if (!provider.GetCScriptById(ScriptIdFromScriptHash(std::get<ScriptHash>(dest)), inner)) return;
        entry.AppendMember("redeemScript", EncodeHex(inner));
        if (!inner.IsP2WSHPattern()) return;
        CTxDestination witness_dest;
        const bool extracted{DestinationFromScript(inner, witness_dest)};
        CHECK_NONFATAL(extracted);
        CScript witness_script;
        if (provider.GetCScriptById(WitnessScriptId(std::get<WitnessV0ScriptHash>(witness_dest)), witness_script)) {
            entry.AppendMember("witnessScript", EncodeHex(witness_script));
        }
    } else if (script.IsP2WSHPattern()) {
        if (provider.GetCScriptById(WitnessScriptId(std::get<WitnessV0ScriptHash>(dest)), inner)) {
            entry.AppendMember("witnessScript", EncodeHex(inner));
        }
    }
}

/** The options object of listunspent applied to the filter, in the order the keys are read. */
void ApplyQueryOptions(const JsonValue& options, CoinFilter& filter)
{
    const JsonValue& object{options.AsObject()};
    CheckObjectKeys(object,
                    {
                        {"minimumAmount", ExpectedKind{.any_kind = true}},
                        {"maximumAmount", ExpectedKind{.any_kind = true}},
                        {"minimumSumAmount", ExpectedKind{.any_kind = true}},
                        {"maximumCount", ExpectedKind{.kind = JsonValue::Number}},
                        {"include_immature_coinbase", ExpectedKind{.kind = JsonValue::Bool}},
                    },
                    /*allow_null=*/true, /*strict=*/true);
    if (object.HasKey("minimumAmount")) filter.m_min_amount = ParseAmountValue(object["minimumAmount"]);
    if (object.HasKey("maximumAmount")) filter.m_max_amount = ParseAmountValue(object["maximumAmount"]);
    if (object.HasKey("minimumSumAmount")) filter.m_min_sum_amount = ParseAmountValue(object["minimumSumAmount"]);
    if (object.HasKey("maximumCount")) {
        filter.m_max_count = static_cast<uint64_t>(object["maximumCount"].AsInt<int64_t>());
    }
    if (object.HasKey("include_immature_coinbase")) {
        filter.m_include_immature_coinbase = object["include_immature_coinbase"].AsBool();
    }
}

/** The members of an entry that follow from its output script alone: under one hold of the wallet lock they are
 *  the same for every coin paid to the script, so each is rendered once per script and call. */
struct ScriptMembers {
    bool listed{false}; //!< the script passes the address filter; the members below are rendered only then
    // The members as the compact JSON text of an entry writes them, what every coin of the script reads first. A large
    // answer's cost is its entries, and an entry written straight to text is one allocation instead of a tree of
    // members and their copies.
    bool as_text{false}; //!< every string below reads back from JSON text unchanged (a label need not)
    uint32_t address_end{0}; //!< text: ,"address":... to ,"scriptPubKey":"..." end here
    uint32_t desc_end{0};    //!< then ,"desc":"..." once desc is known and not null; then ,"parent_descs":[...]
    std::string text;

    JsonValue address{JsonValue::Object}; //!< "address", "label", "redeemScript" and "witnessScript", as present
    JsonValue script_hex;
    std::optional<JsonValue> desc; //!< rendered for the first solvable coin; null when there is no descriptor
    JsonValue parent_descs; //!< the array of "parent_descs"
};

/** Appends ,"key":value as the compact writer writes that member. */
void AppendMemberText(std::string_view key, const JsonValue& value, std::string& out)
{
    out.push_back(',');
    JsonAppendString(key, out);
    out.push_back(':');
    if (value.IsString()) {
        JsonAppendString(value.get_str(), out);
    } else {
        out += value.WriteJson();
    }
}

/** Whether the strings of the value (itself, or its elements and members) all read back from JSON text. */
bool StringsReadBack(const JsonValue& value)
{
    if (value.IsString()) return JsonStringReadsBack(value.get_str());
    if (!value.IsArray() && !value.IsObject()) return true;
    for (const JsonValue& element : value.MemberValues()) {
        if (!StringsReadBack(element)) return false;
    }
    return true;
}

/** Renders the script's members; the wallet lock is held. */
void RenderScriptMembers(const CWallet& wallet, const CScript& script, const CTxDestination* dest,
                         ParentDescriptorTexts& parents, ScriptMembers& members)
{
    if (dest) {
        members.address.AppendMember("address", EncodeAddress(*dest));
        if (const AddressBookEntry* book{wallet.LookupAddressBookEntry(*dest)}) {
            if (book->m_label) members.address.AppendMember("label", *book->m_label);
        }
        // Only script-hash outputs have scripts to show: the others are spared a copy of the provider.
        if (script.IsP2SHPattern() || script.IsP2WSHPattern()) {
            if (const std::unique_ptr<SigningProvider> provider{wallet.SolvingProviderFor(script)}) {
                PutKnownScripts(*provider, script, *dest, members.address);
            }
        }
    }
    members.script_hex = EncodeHex(script);
    JsonValue holder{JsonValue::Object};
    parents.Add(script, holder);
    members.parent_descs = holder["parent_descs"];

    members.as_text = StringsReadBack(members.address) && StringsReadBack(members.parent_descs);
    if (!members.as_text) return;
    const std::vector<std::string>& address_keys{members.address.MemberKeys()};
    const std::vector<JsonValue>& address_values{members.address.MemberValues()};
    for (size_t i = 0; i < address_keys.size(); ++i) AppendMemberText(address_keys[i], address_values[i], members.text);
    AppendMemberText("scriptPubKey", members.script_hex, members.text);
    members.address_end = members.desc_end = static_cast<uint32_t>(members.text.size());
    AppendMemberText("parent_descs", members.parent_descs, members.text);
}

/** The desc member once known: inserted into the script's text after "scriptPubKey". */
void AddDescText(ScriptMembers& members)
{
    // Later coins of the script fall back to trees should the text not read back.
    members.as_text = StringsReadBack(*members.desc);
    if (!members.as_text) return;
    std::string desc;
    AppendMemberText("desc", *members.desc, desc);
    members.text.insert(members.address_end, desc);
    members.desc_end = static_cast<uint32_t>(members.address_end + desc.size());
}

/** Appends the transaction id as GetHex writes it (the bytes reversed), without a string of its own. */
void AppendTxidHex(const Txid& txid, std::string& out)
{
    std::array<uint8_t, 32> reversed;
    std::reverse_copy(txid.begin(), txid.end(), reversed.begin());
    const size_t at{out.size()};
    out.resize(at + 2 * reversed.size());
    EncodeHexTo(reversed, out.data() + at);
}

template <typename T>
void AppendNumber(T value, std::string& out)
{
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof(buf), value).ptr);
}

void AppendBool(bool value, std::string& out) { out += value ? "true" : "false"; }

/** What a coin adds to its script's members. */
struct CoinMembers {
    size_t ancestors{0};
    size_t descendants{0};
    size_t ancestor_size{0};
    CAmount ancestor_fees{0};
    bool has_desc{false};
    bool reused{false};
};

/** One listed output as its entry tree, with the members of its script. */
JsonValue RenderUnspentTree(const COutput& coin, const ScriptMembers& members, const CoinMembers& own,
                            bool avoid_reuse)
{
    JsonValue entry{JsonValue::Object};
    // The members counted beforehand: the entries of a large wallet are built without regrowing each one.
    entry.ReserveElements(9 + members.address.Size() + (own.ancestors > 0 ? 3 : 0) + (own.has_desc ? 1 : 0) +
                          (avoid_reuse ? 1 : 0));
    entry.AppendMember("txid", coin.prevout.hash.GetHex());
    entry.AppendMember("vout", static_cast<int64_t>(coin.prevout.n));
    const std::vector<std::string>& address_keys{members.address.MemberKeys()};
    const std::vector<JsonValue>& address_values{members.address.MemberValues()};
    for (size_t i = 0; i < address_keys.size(); ++i) entry.AppendMember(address_keys[i], address_values[i]);
    entry.AppendMember("scriptPubKey", members.script_hex);
    entry.AppendMember("amount", AmountToJSON(coin.output.nValue));
    entry.AppendMember("confirmations", static_cast<int64_t>(coin.depth));
    if (own.ancestors > 0) {
        entry.AppendMember("ancestorcount", static_cast<uint64_t>(own.ancestors));
        entry.AppendMember("ancestorsize", static_cast<uint64_t>(own.ancestor_size));
        entry.AppendMember("ancestorfees", static_cast<uint64_t>(own.ancestor_fees));
    }
    entry.AppendMember("spendable", coin.spendable);
    entry.AppendMember("solvable", coin.solvable);
    if (own.has_desc) entry.AppendMember("desc", *members.desc);
    entry.AppendMember("parent_descs", members.parent_descs);
    if (avoid_reuse) entry.AppendMember("reused", own.reused);
    entry.AppendMember("safe", coin.safe);
    return entry;
}

/** The same entry written straight to its compact JSON text, member for member as the tree writes. */
JsonValue RenderUnspentText(const COutput& coin, const ScriptMembers& members, const CoinMembers& own,
                            bool avoid_reuse)
{
    // The members of the coin itself, keys and largest values, take at most this much (and the ancestry the rest).
    constexpr size_t COIN_MEMBERS_SIZE{192};
    constexpr size_t ANCESTRY_MEMBERS_SIZE{144};
    const std::string_view shared{members.text};
    std::string text;
    text.reserve(COIN_MEMBERS_SIZE + (own.ancestors > 0 ? ANCESTRY_MEMBERS_SIZE : 0) + shared.size());
    text += "{\"txid\":\"";
    AppendTxidHex(coin.prevout.hash, text);
    text += "\",\"vout\":";
    AppendNumber(static_cast<int64_t>(coin.prevout.n), text);
    text += shared.substr(0, members.address_end);
    text += ",\"amount\":";
    text += AmountToJSON(coin.output.nValue).Text();
    text += ",\"confirmations\":";
    AppendNumber(static_cast<int64_t>(coin.depth), text);
    if (own.ancestors > 0) {
        text += ",\"ancestorcount\":";
        AppendNumber(static_cast<uint64_t>(own.ancestors), text);
        text += ",\"ancestorsize\":";
        AppendNumber(static_cast<uint64_t>(own.ancestor_size), text);
        text += ",\"ancestorfees\":";
        AppendNumber(static_cast<uint64_t>(own.ancestor_fees), text);
    }
    text += ",\"spendable\":";
    AppendBool(coin.spendable, text);
    text += ",\"solvable\":";
    AppendBool(coin.solvable, text);
    if (own.has_desc) text += shared.substr(members.address_end, members.desc_end - members.address_end);
    text += shared.substr(members.desc_end);
    if (avoid_reuse) {
        text += ",\"reused\":";
        AppendBool(own.reused, text);
    }
    text += ",\"safe\":";
    AppendBool(coin.safe, text);
    text.push_back('}');
    return JsonValue::PreRendered(JsonValue::Object, std::move(text));
}

/** One listed output as its entry, with the members of its script; the wallet lock is held. */
JsonValue RenderUnspent(const CWallet& wallet, const COutput& coin, ScriptMembers& members, bool avoid_reuse,
                        bool as_tree)
{
    const CScript& script{coin.output.scriptPubKey};
    CoinMembers own;
    if (coin.depth == 0) {
        wallet.chain().mempoolAncestry(coin.prevout.hash, own.ancestors, own.descendants, &own.ancestor_size,
                                       &own.ancestor_fees);
    }
    if (coin.solvable && !members.desc) {
        const std::unique_ptr<Descriptor> descriptor{wallet.InferDescriptorForScript(script)};
        members.desc = descriptor ? JsonValue{descriptor->ToText()} : JsonValue{};
        if (!members.desc->IsNull() && members.as_text) AddDescText(members);
    }
    own.has_desc = coin.solvable && !members.desc->IsNull();
    if (avoid_reuse) own.reused = wallet.IsReusedScript(script);
    if (members.as_text && !as_tree) return RenderUnspentText(coin, members, own, avoid_reuse);
    return RenderUnspentTree(coin, members, own, avoid_reuse);
}

const std::string EXAMPLE_LOCK_LIST{
    "\"[{\\\"txid\\\":\\\"3c7b1e9d05a4f28c6e3d9b0a7f15c2e84d6a9b3f0e7c5d18a2b4f6e9c0d3a571\\\",\\\"vout\\\":1}]\""};
const std::string EXAMPLE_LOCK_LIST_JSON{
    "[{\"txid\":\"3c7b1e9d05a4f28c6e3d9b0a7f15c2e84d6a9b3f0e7c5d18a2b4f6e9c0d3a571\",\"vout\":1}]"};

/** The first four examples, which the two lock commands share. */
std::string LockExamples()
{
    return "\nList the unspent transactions\n" + RpcExampleCli("listunspent", "") +
           "\nLock an unspent transaction\n" + RpcExampleCli("lockunspent", "false " + EXAMPLE_LOCK_LIST) +
           "\nList the locked transactions\n" + RpcExampleCli("listlockunspent", "") +
           "\nUnlock the transaction again\n" + RpcExampleCli("lockunspent", "true " + EXAMPLE_LOCK_LIST);
}

} // namespace

JsonValue ListUnspentEntries(const CWallet& wallet, const CoinControlOptions& options, const CoinFilter& filter,
                             const std::set<CTxDestination>& destinations, UnspentEntryForm form)
{
    const std::vector<std::shared_ptr<COutput>> coins{ListAvailableCoinsForListing(wallet, &options, filter).Flatten()};
    const bool avoid_reuse{wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    JsonValue result{JsonValue::Array};
    result.ReserveElements(coins.size());
    // A wallet has a handful of descriptors and many coins: each parent's text is written once per call.
    ParentDescriptorTexts parents{wallet};
    // Coins paid to one script share its members: a wallet paid again and again to an address renders it once. The
    // map holds only indexes, so that a lookup reads one small node.
    std::unordered_map<CScript, size_t, BytesSipHasher> script_index;
    std::vector<ScriptMembers> scripts;
    // Each coin is an object of its own with its script's bytes elsewhere: asking for both a few coins ahead hides
    // most of the wait for memory that the walk would otherwise pay at every coin.
    constexpr size_t PREFETCH_COIN_AHEAD{8};
    constexpr size_t PREFETCH_SCRIPT_AHEAD{4};
    for (size_t i = 0; i < coins.size(); ++i) {
        if (i + PREFETCH_COIN_AHEAD < coins.size()) {
            const auto* ahead{reinterpret_cast<const char*>(coins[i + PREFETCH_COIN_AHEAD].get())};
            __builtin_prefetch(ahead);
            __builtin_prefetch(ahead + 64);
        }
        if (i + PREFETCH_SCRIPT_AHEAD < coins.size()) {
            __builtin_prefetch(coins[i + PREFETCH_SCRIPT_AHEAD]->output.scriptPubKey.data());
        }
        const std::shared_ptr<COutput>& coin{coins[i]};
        const CScript& script{coin->output.scriptPubKey};
        auto [it, inserted]{script_index.try_emplace(script, scripts.size())};
        if (inserted) scripts.emplace_back();
        ScriptMembers& members{scripts[it->second]};
        if (inserted) {
            CTxDestination dest;
            const bool has_address{DestinationFromScript(script, dest)};
            members.listed = destinations.empty() || (has_address && destinations.contains(dest));
            if (members.listed) RenderScriptMembers(wallet, script, has_address ? &dest : nullptr, parents, members);
        }
        if (!members.listed) continue;
        result.AppendElement(RenderUnspent(wallet, *coin, members, avoid_reuse, form == UnspentEntryForm::Tree));
    }
    return result;
}

RPCHelpMan listunspent()
{
    // Two key-hash addresses of the selected network, for the examples only.
    const std::string first_address{
        EncodeAddress(WitnessV0KeyHash{uint160{"751e76e8199196d454941c45d1b3a323f1433bd6"}})};
    const std::string second_address{
        EncodeAddress(WitnessV0KeyHash{uint160{"0d6a3b5f1e2c4d8a9b7e6f5a4c3b2a1908f7e6d5"}})};
    const std::string example_addresses{"\"[\\\"" + first_address + "\\\",\\\"" + second_address + "\\\"]\""};
    const std::string example_addresses_json{"[\"" + first_address + "\",\"" + second_address + "\"]"};
    return RPCHelpMan{
        "listunspent",
        "\nReturns array of unspent transaction outputs\nwith between minconf and maxconf (inclusive) "
        "confirmations.\nOptionally filter to only include txouts paid to specified addresses.\n",
        {
            {"minconf", RPCArg::Type::NUM, RPCArg::Default{1}, "The minimum confirmations to filter"},
            {"maxconf", RPCArg::Type::NUM, RPCArg::Default{9999999}, "The maximum confirmations to filter"},
            {"addresses", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
             "The vellnor addresses to filter",
             {{"address", RPCArg::Type::STR, RPCArg::Optional::OMITTED, "vellnor address"}}},
            {"include_unsafe", RPCArg::Type::BOOL, RPCArg::Default{true},
             "Include outputs that are not safe to spend\nSee description of \"safe\" attribute below."},
            {"query_options", RPCArg::Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTED, "",
             {
                 {"minimumAmount", RPCArg::Type::AMOUNT, RPCArg::Default{FormatAmount(0)},
                  std::string{"Minimum value of each UTXO in "} + CURRENCY_UNIT},
                 {"maximumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"unlimited"},
                  std::string{"Maximum value of each UTXO in "} + CURRENCY_UNIT},
                 {"maximumCount", RPCArg::Type::NUM, RPCArg::DefaultHint{"unlimited"}, "Maximum number of UTXOs"},
                 {"minimumSumAmount", RPCArg::Type::AMOUNT, RPCArg::DefaultHint{"unlimited"},
                  std::string{"Minimum sum value of all UTXOs in "} + CURRENCY_UNIT},
                 {"include_immature_coinbase", RPCArg::Type::BOOL, RPCArg::Default{false},
                  "Include immature coinbase UTXOs"},
             },
             RPCArgOptions{.skip_type_check = false, .oneline_description = "query_options", .type_str = {},
                           .hidden = false, .also_positional = false}},
        },
        RPCResult{
            Kind::Array,
            "",
            "",
            {
                {Kind::Object,
                 "",
                 "",
                 {
                     {Kind::StringHex, "txid", "the transaction id"},
                     {Kind::Number, "vout", "the vout value"},
                     {Kind::String, "address", /*optional=*/true, "the vellnor address"},
                     {Kind::String, "label", /*optional=*/true,
                      "The associated label, or \"\" for the default label"},
                     {Kind::String, "scriptPubKey", "the output script"},
                     {Kind::StringAmount, "amount",
                      std::string{"the transaction output amount in "} + CURRENCY_UNIT},
                     {Kind::Number, "confirmations", "The number of confirmations"},
                     {Kind::Number, "ancestorcount", /*optional=*/true,
                      "The number of in-mempool ancestor transactions, including this one (if transaction is in "
                      "the mempool)"},
                     {Kind::Number, "ancestorsize", /*optional=*/true,
                      "The virtual transaction size of in-mempool ancestors, including this one (if transaction "
                      "is in the mempool)"},
                     {Kind::StringAmount, "ancestorfees", /*optional=*/true,
                      std::string{"The total fees of in-mempool ancestors (including this one) with fee deltas "
                                  "used for mining priority in "} +
                          CURRENCY_ATOM + " (if transaction is in the mempool)"},
                     {Kind::StringHex, "redeemScript", /*optional=*/true,
                      "The redeem script if the output script is P2SH"},
                     {Kind::String, "witnessScript", /*optional=*/true,
                      "witness script if the output script is P2WSH or P2SH-P2WSH"},
                     {Kind::Bool, "spendable", "Whether we have the private keys to spend this output"},
                     {Kind::Bool, "solvable", "Whether we know how to spend this output, ignoring the lack of keys"},
                     {Kind::Bool, "reused", /*optional=*/true,
                      "(only present if avoid_reuse is set) Whether this output is reused/dirty (sent to an "
                      "address that was previously spent from)"},
                     {Kind::String, "desc", /*optional=*/true,
                      "(only when solvable) A descriptor for spending this output"},
                     {Kind::Array,
                      "parent_descs",
                      "List of parent descriptors for the output script of this coin.",
                      {{Kind::String, "desc", "The descriptor string."}}},
                     {Kind::Bool, "safe",
                      "Whether this output is considered safe to spend. Unconfirmed transactions\nfrom outside keys "
                      "and unconfirmed replacement transactions are considered unsafe\nand are not eligible for "
                      "spending by fundrawtransaction and sendtoaddress."},
                 }},
            }},
        RpcExampleCli("listunspent", "") + RpcExampleCli("listunspent", "6 9999999 " + example_addresses) +
            RpcExampleCurl("listunspent", "6, 9999999, " + example_addresses_json) +
            RpcExampleCli("listunspent", "6 9999999 '[]' true '{ \"minimumAmount\": 0.005 } '") +
            RpcExampleCurl("listunspent", "6, 9999999, [] , true, { \"minimumAmount\": 0.005 } "),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            const JsonValue& params{request.params};

            const int32_t min_depth{params[0].IsNull() ? 1 : params[0].AsInt<int>()};
            const int32_t max_depth{params[1].IsNull() ? 9999999 : params[1].AsInt<int>()};

            std::set<CTxDestination> destinations;
            if (!params[2].IsNull()) {
                for (const JsonValue& element : params[2].AsArray().MemberValues()) {
                    const std::string& text{element.get_str()};
                    const CTxDestination dest{DecodeAddress(text)};
                    if (!IsValidDestination(dest)) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                               "Invalid Vellnor address: " + text);
                    }
                    if (!destinations.insert(dest).second) {
                        throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                               "Invalid parameter, duplicated address: " + text);
                    }
                }
            }

            const bool include_unsafe{params[3].IsNull() ? true : params[3].AsBool()};

            // From zero: the dust floor of transaction creation is no bound of a listing.
            CoinFilter filter{.m_min_amount = 0};
            if (!params[4].IsNull()) ApplyQueryOptions(params[4], filter);

            // Valid at least up to the latest block a client could have seen.
            wallet->WaitUntilChainSynced();

            CoinControlOptions options;
            options.m_avoid_address_reuse = false;
            options.m_min_depth = min_depth;
            options.m_max_depth = max_depth;
            options.m_include_unsafe_inputs = include_unsafe;

            // One hold from the listing to the last entry: an output spent meanwhile must not be reported.
            std::lock_guard lock{wallet->m_wallet_mutex};
            return ListUnspentEntries(*wallet, options, filter, destinations);
        },
    };
}

RPCHelpMan lockunspent()
{
    return RPCHelpMan{
        "lockunspent",
        "\nUpdates list of temporarily unspendable outputs.\n"
        "Temporarily lock (unlock=false) or unlock (unlock=true) specified transaction outputs.\n"
        "If no transaction outputs are specified when unlocking then all current locked transaction outputs are "
        "unlocked.\n"
        "A locked transaction output will not be chosen by automatic coin selection, when spending vellnors.\n"
        "Manually selected coins are automatically unlocked.\n"
        "Locks are stored in memory only, unless persistent=true, in which case they will be written to the\n"
        "wallet database and loaded on node start. Unwritten (persistent=false) locks are always cleared\n"
        "(by virtue of process exit) when a node stops or fails. Unlocking will clear both persistent and not.\n"
        "Also see the listunspent call\n",
        {
            {"unlock", RPCArg::Type::BOOL, RPCArg::Optional::NO,
             "Whether to unlock (true) or lock (false) the specified transactions"},
            {"transactions", RPCArg::Type::ARR, RPCArg::Default{JsonValue{JsonValue::Array}},
             "The transaction outputs and within each, the txid (string) vout (numeric).",
             {
                 {"", RPCArg::Type::OBJ, RPCArg::Optional::OMITTED, "",
                  {
                      {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::NO, "The transaction id"},
                      {"vout", RPCArg::Type::NUM, RPCArg::Optional::NO, "The output number"},
                  }},
             }},
            {"persistent", RPCArg::Type::BOOL, RPCArg::Default{false},
             "Whether to write/erase this lock in the wallet database, or keep the change in memory only. Ignored "
             "for unlocking."},
        },
        RPCResult{Kind::Bool, "", "Whether the command was successful or not"},
        LockExamples() + "\nLock the transaction persistently in the wallet database\n" +
            RpcExampleCli("lockunspent", "false " + EXAMPLE_LOCK_LIST + " true") + "\nAs a JSON-RPC call\n" +
            RpcExampleCurl("lockunspent", "false, " + EXAMPLE_LOCK_LIST_JSON),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            wallet->WaitUntilChainSynced();
            std::lock_guard lock{wallet->m_wallet_mutex};
            const JsonValue& params{request.params};
            const bool unlock{params[0].AsBool()};
            const bool persistent{params[2].IsNull() ? false : params[2].AsBool()};

            if (params[1].IsNull()) {
                if (unlock && !wallet->UnlockAllOutputs()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, "Unlocking coins failed");
                }
                return true;
            }

            // Every element is checked before any is applied, so a bad one changes nothing.
            std::vector<COutPoint> outputs;
            for (const JsonValue& element : params[1].AsArray().MemberValues()) {
                const JsonValue& object{element.AsObject()};
                CheckObjectKeys(object,
                                {
                                    {"txid", ExpectedKind{.kind = JsonValue::String}},
                                    {"vout", ExpectedKind{.kind = JsonValue::Number}},
                                },
                                /*allow_null=*/false, /*strict=*/false);
                const Txid txid{Txid::FromUint256(ParseHash256Member(object, "txid"))};
                const int vout{object["vout"].AsInt<int>()};
                if (vout < 0) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, vout cannot be negative");
                }
                const auto it{wallet->mapWallet.find(txid)};
                if (it == wallet->mapWallet.end()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, unknown transaction");
                }
                if (static_cast<size_t>(vout) >= it->second.tx->vout.size()) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, vout index out of bounds");
                }
                const COutPoint output{txid, static_cast<uint32_t>(vout)};
                if (wallet->IsOutputSpent(output)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, expected unspent output");
                }
                const bool locked{wallet->IsOutputLocked(output)};
                if (unlock && !locked) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, expected locked output");
                }
                if (!unlock && !persistent && locked) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter,
                                           "Invalid parameter, output already locked");
                }
                outputs.push_back(output);
            }

            if (!unlock && !persistent) {
                for (const COutPoint& output : outputs) wallet->LockOutput(output, nullptr);
                return true;
            }
            // One database transaction for the whole list: the set changes when it commits, so a failed call
            // leaves set and file as they were.
            const bool applied{RunWithinTxn(wallet->GetWalletDatabase(), "lockunspent", [&](WalletBatch& batch) {
                for (const COutPoint& output : outputs) {
                    if (!(unlock ? wallet->UnlockOutput(output, &batch) : wallet->LockOutput(output, &batch))) {
                        return false;
                    }
                }
                return true;
            })};
            if (!applied) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError,
                                       unlock ? "Unlocking coin failed" : "Locking coin failed");
            }
            return true;
        },
    };
}

RPCHelpMan listlockunspent()
{
    return RPCHelpMan{
        "listlockunspent",
        "\nReturns list of temporarily unspendable outputs.\n"
        "See the lockunspent call to lock and unlock transactions for spending.\n",
        {},
        RPCResult{Kind::Array,
                  "",
                  "",
                  {
                      {Kind::Object,
                       "",
                       "",
                       {
                           {Kind::StringHex, "txid", "The transaction id locked"},
                           {Kind::Number, "vout", "The vout value"},
                       }},
                  }},
        LockExamples() + "\nAs a JSON-RPC call\n" + RpcExampleCurl("listlockunspent", ""),
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};
            std::vector<COutPoint> outputs;
            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                wallet->CollectLockedOutputs(outputs);
            }
            JsonValue result{JsonValue::Array};
            for (const COutPoint& output : outputs) {
                JsonValue entry{JsonValue::Object};
                entry.AppendMember("txid", output.hash.GetHex());
                entry.AppendMember("vout", static_cast<int64_t>(output.n));
                result.AppendElement(std::move(entry));
            }
            return result;
        },
    };
}

} // namespace wallet
