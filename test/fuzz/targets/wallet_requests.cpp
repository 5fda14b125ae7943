// The wallet's readers of a client's structured arguments: the spending commands' fee choice, fee argument moves,
// refused option names, per-input weights, fee-paying outputs and recipients; the two fee-rate commands; labels;
// wallet names resolved to paths under the wallet directory.
//
// Input: one JSON object, each member feeding one reader (a missing member is null):
//   "conf_target", "estimate_mode", "fee_rate", "override"  the fee choice, as arguments beside "options"
//   "options", "inputs"                                    an options object and the inputs whose weights it takes
//   "subtract_fee_from_outputs", "outputs"                 fee-paying positions or destinations, and the output
//                                                          destination texts they refer to
//   "settxfee", "setfeerate"                               the amount argument of each fee-rate command
//   "label", "wallet_name"                                 a label argument, a wallet name text
//   "fund_options"                                         a funding command's options, for as many recipients as
//                                                          "outputs" has members
//   "send"                                                 send's arguments {"outputs", "conf_target",
//                                                          "estimate_mode", "fee_rate", "options"}, read in the
//                                                          command's order up to its wait for the chain
//   "import"                                               an array of descriptor import requests (or one request),
//                                                          each timed, then imported into a wallet of its own,
//                                                          watch-only unless "import_keys" is true
//   "createpsbt", "processpsbt", "sendall"                 the positional params of walletcreatefundedpsbt,
//                                                          walletprocesspsbt and sendall, run on the coinless wallet
//   "settle"                                               a sweep's outputs and funds for SettleSweepOutputs:
//                                                          {"outputs": [share index | [index, amount]], "funds":
//                                                          [input, fee, bump fee, weight, fee ceiling, send_max],
//                                                          "dust": rate, "upper": [indices spelled upper-case]}
//   "legacy"                                               [[method, params...]] of importprivkey (a number for the
//                                                          key stands for a key of its own), importpubkey and
//                                                          importaddress, run in order on a legacy wallet of this
//                                                          input; its keys are then dumped and imported again
//   "dumpfile"                                             a dump file's text, imported by importwallet
//   "importmulti", "locked", "keyless"                     an array of importmulti requests (or one request), run by
//                                                          the command without a rescan on a legacy wallet of this
//                                                          input, without private keys when "keyless" is true, else
//                                                          encrypted and locked when "locked" is true; a number
//                                                          stands for a script ("scriptPubKey", its "address",
//                                                          "redeemscript", "witnessscript": see NumberedScript) or, in
//                                                          "pubkeys" and "keys", for a key of its own
// Each reader runs on its own, so one refusal hides nothing from the next.
//
// Properties: a refusal is a JSON-RPC error object, or one of the JSON value's own kind errors, which the command
// dispatcher answers as such; nothing else escapes. A fee rate or a wallet pay rate that is read lies within its
// bounds. A wallet name that resolves names exactly the wallet directory joined with it, carries no byte the file
// system would cut the path at, is a regular file only as a bare name, and stays inside the directory unless the
// name is absolute or climbs out with "..", which an operator's own "-wallet" paths may do. Funding options that are
// read leave a change position within the recipients, per-input weights within an input's bounds and a fee rate
// within its own. An import answers {"success"} or {"success": false, "error"} with a JSON-RPC error object.
// A sweep that settles pays out exactly what its inputs hold less its fees. Every key a legacy import took, dumped
// and imported into another wallet by importwallet, comes back with the label it had. importmulti answers each
// request {"success": true} or {"success": false, "error"}, with warnings or none; a plain legacy output script it
// took is watched; a locked wallet takes only watch-only requests and gains no key from them.

#include <fuzz.h>
#include <fuzz_input.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <crypto/sha256.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/parameters.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/solver.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <validation.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/legacy_scriptpubkeyman.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/dump.h>
#include <wallet/rpc/fee_rate.h>
#include <wallet/rpc/importmulti.h>
#include <wallet/rpc/psbt.h>
#include <wallet/rpc/sendall.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/util.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>
#include <wallet/walletutil.h>

#include <util/chainstate_setup.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void RequestsSetUpFailed(const char* what)
{
    std::fprintf(stderr, "wallet_requests set-up: %s\n", what);
    std::abort();
}

/**
 * What the readers and commands need of a node: a chainstate holding the genesis block with an empty mempool (the
 * commands look coins up and rescan), a fee estimator that answers the horizon question, one wallet over an
 * in-memory database at the tip, registered as the sole wallet of a context so that the commands find it, and a
 * wallet directory with an old bare data file, a wallet directory and a link to it.
 */
struct RequestsFixture {
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    node::NodeContext node;
    std::unique_ptr<interfaces::Chain> chain;
    std::shared_ptr<wallet::CWallet> wallet;
    wallet::WalletContext context;
    fs::path wallet_dir;
    unsigned int horizon{0};

    RequestsFixture()
    {
        const fs::path& scratch{fuzz::ScratchDirectory()};
        node.fee_estimator = std::make_unique<CBlockPolicyEstimator>(scratch / "fee_estimates.dat", false);
        node.shutdown_signal = &interrupt;
        bilingual_str error;
        node.mempool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        fs::create_directories(scratch / "chain");
        node.chainman = chainstate_setup::MakeChainstateManager(scratch / "chain", CurrentChainParams(), notifications,
                                                                interrupt, {.check_block_index = 0});
        if (!chainstate_setup::InitFreshChainstate(*node.chainman, 1 << 20, node.mempool.get())) {
            RequestsSetUpFailed("no genesis block");
        }
        chain = interfaces::MakeChain(node);
        horizon = chain->maxFeeEstimateHorizon();
        assert(horizon > 1);
        wallet = MakeWallet("requests");
        // A floor above the relay minimum (0 by default), so that both lower bounds are reached.
        wallet->m_min_fee = CFeeRate{1000};
        context.wallets.push_back(wallet);

        wallet_dir = scratch / "wallets";
        fs::create_directories(wallet_dir / "w1");
        std::ofstream{wallet_dir / "old.dat"} << "x";
        std::ofstream{wallet_dir / "w1" / "wallet.dat"} << "x";
        fs::create_directory_symlink("w1", wallet_dir / "link");
        g_args_manager.OverrideOption("-walletdir", fs::PathToString(wallet_dir));
        assert(wallet::WalletDirectory() == wallet_dir);
    }

    /** A wallet over a new in-memory database that has seen the chain up to its tip, so that no command waits. */
    std::shared_ptr<wallet::CWallet> MakeWallet(const std::string& name) const
    {
        auto made{std::make_shared<wallet::CWallet>(chain.get(), name, wallet::MakeInMemorySQLiteDatabase())};
        uint256 tip;
        {
            std::lock_guard lock{cs_main};
            tip = node.chainman->ActiveTip()->GetBlockHash();
        }
        std::lock_guard lock{made->m_wallet_mutex};
        made->SetLastBlockProcessed(0, tip);
        return made;
    }
};

/** Lives to the end of the process: the chainstate's threads and files go with it. */
RequestsFixture& Fixture()
{
    static RequestsFixture* fixture{new RequestsFixture};
    return *fixture;
}

void SetUp()
{
    // Every answer a command gives is checked against its documented result.
    g_args_manager.OverrideSetting("-rpcdoccheck", common::SettingsValue{true});
    (void)Fixture();
}

/** The kind errors a JSON value throws from its typed getters; the dispatcher turns each into an error reply. */
bool IsJsonKindError(const std::runtime_error& e)
{
    if (dynamic_cast<const JsonValue::type_error*>(&e)) return true;
    for (const char* text : {"JSON integer out of range", "JSON double out of range",
                             "JSON value is not an object or array as expected"}) {
        if (std::strcmp(e.what(), text) == 0) return true;
    }
    return false;
}

/** Runs one reader; a refusal must be a client's error and nothing else. */
template <typename F>
void Refusable(F&& read)
{
    try {
        read();
    } catch (const JsonValue& error) {
        assert(error.IsObject());
        assert(error["code"].IsNumber() && error["message"].IsString());
    } catch (const std::runtime_error& e) {
        // What escaped, for whoever reads the crash report.
        if (!IsJsonKindError(e)) std::fprintf(stderr, "wallet_requests: a reader threw \"%s\"\n", e.what());
        assert(IsJsonKindError(e));
    }
}

/** A fee rate as the fee choice keeps it: a count per 1000 virtual bytes that money can pay. */
void CheckFeeRate(const CFeeRate& rate)
{
    assert(MoneyRange(rate.GetFeePerK()));
}

void ReadFeeChoice(const RequestsFixture& fixture, const JsonValue& request)
{
    const JsonValue& conf_target{request["conf_target"]};
    const JsonValue& estimate_mode{request["estimate_mode"]};
    const JsonValue& fee_rate{request["fee_rate"]};
    const bool override_min_fee{request["override"].IsTrue()};
    Refusable([&] {
        wallet::CoinControlOptions coin_control;
        wallet::ApplyFeeArguments(*fixture.wallet, coin_control, conf_target, estimate_mode, fee_rate,
                                  override_min_fee);
        if (coin_control.m_fee_rate) {
            CheckFeeRate(*coin_control.m_fee_rate);
            assert(coin_control.m_signal_replaceable.has_value());
            assert(coin_control.m_override_fee_rate == override_min_fee);
            assert(!coin_control.m_confirm_target);
        }
        if (coin_control.m_confirm_target) {
            assert(*coin_control.m_confirm_target >= 1 && *coin_control.m_confirm_target <= fixture.horizon);
        }
    });
    Refusable([&] {
        JsonValue options{request["options"]};
        wallet::ReadFeeInstructions(conf_target, estimate_mode, fee_rate, options);
        // An argument given beside the options is never dropped: it is in them now (or it was refused).
        for (const char* key : {"conf_target", "estimate_mode", "fee_rate"}) {
            const JsonValue& argument{request[key]};
            if (!argument.IsNull()) assert(options[key].WriteJson() == argument.WriteJson());
        }
        wallet::CoinControlOptions coin_control;
        wallet::ApplyFeeArguments(*fixture.wallet, coin_control, options["conf_target"], options["estimate_mode"],
                                  options["fee_rate"], override_min_fee);
        if (coin_control.m_fee_rate) CheckFeeRate(*coin_control.m_fee_rate);
    });
}

void ReadOptions(const JsonValue& request)
{
    Refusable([&] { wallet::RejectCamelCaseOptions(request["options"]); });
    Refusable([&] {
        JsonValue options{request["options"]};
        const JsonValue& inputs{request["inputs"]};
        wallet::RejectOptionsInputWeights(inputs, options);
        if (inputs.Size() == 0) return;
        const JsonValue& weights{options["input_weights"]};
        assert(weights.IsArray());
        for (const JsonValue& input : weights.MemberValues()) assert(input.IsObject() && input.HasKey("weight"));
    });
}

void ReadRecipients(const JsonValue& request)
{
    std::vector<std::string> destinations;
    const JsonValue& outputs{request["outputs"]};
    if (outputs.IsArray()) {
        for (const JsonValue& output : outputs.MemberValues()) {
            if (output.IsString()) destinations.push_back(output.get_str());
        }
    }
    Refusable([&] {
        const std::set<int> positions{wallet::ReadSubtractFeeOutputs(request["subtract_fee_from_outputs"],
                                                                      destinations)};
        for (const int position : positions) {
            assert(position >= 0 && static_cast<size_t>(position) < destinations.size());
        }
        std::vector<std::pair<CTxDestination, CAmount>> pairs(destinations.size(), {CNoDestination{}, 1});
        const std::vector<wallet::PaymentRecipient> recipients{wallet::BuildPaymentRecipients(pairs, positions)};
        assert(recipients.size() == destinations.size());
        for (size_t i = 0; i < recipients.size(); ++i) {
            assert(recipients[i].subtract_fee == positions.contains(static_cast<int>(i)));
        }
    });
}

/** The pay rate a fee-rate command leaves is unset or within the relay, wallet and maximum bounds. */
void SetPayRate(RequestsFixture& fixture, const RPCHelpMan& command, const JsonValue& amount)
{
    if (amount.IsNull()) return;
    wallet::CWallet& wallet{*fixture.wallet};
    wallet.m_pay_tx_fee = CFeeRate{0};
    Refusable([&] {
        JSONRPCRequest request;
        request.wallet_restriction.clear();
        request.context = &fixture.context;
        request.params.AppendElement(amount);
        (void)command.HandleRequest(request);
    });
    const CFeeRate rate{wallet.m_pay_tx_fee};
    if (rate == CFeeRate{0}) return;
    assert(rate >= fixture.chain->relayMinFeeRate());
    assert(rate >= wallet.m_min_fee);
    assert(rate <= CFeeRate(wallet.m_default_max_tx_fee, 1000));
}

/** True when the name, read as a relative path, never steps above where it starts. */
bool StaysBelowItsStart(const fs::path& name)
{
    if (name.is_absolute() || name.has_root_path()) return false;
    int depth{0};
    for (const std::filesystem::path& part : name) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (part != "." && !part.empty()) {
            ++depth;
        }
    }
    return true;
}

void ResolveName(const RequestsFixture& fixture, const JsonValue& name_value)
{
    if (!name_value.IsString()) return;
    const std::string& name{name_value.get_str()};
    const util::Result<fs::path> path{wallet::ResolveWalletPath(name)};
    if (!path) return;
    const fs::path name_path{fs::PathFromString(name)};
    assert(*path == JoinAbsolutePath(fixture.wallet_dir, name_path));
    // The system reads a path up to its first zero byte: a name with one would open another wallet's files.
    assert(path->native().find('\0') == std::string::npos);
    std::error_code ec;
    if (fs::symlink_status(*path, ec).type() == fs::file_type::regular) assert(name_path.filename() == name_path);
    if (StaysBelowItsStart(name_path)) {
        const fs::path inside{path->lexically_normal().lexically_relative(fixture.wallet_dir.lexically_normal())};
        assert(!inside.empty() && *inside.begin() != "..");
    }
}

void ReadFunding(const RequestsFixture& fixture, const JsonValue& request)
{
    const JsonValue& options{request["fund_options"]};
    if (options.IsNull() && !request.HasKey("fund_options")) return;
    const size_t recipient_count{request["outputs"].IsArray() ? request["outputs"].Size() : 1};
    const bool override_min_fee{request["override"].IsTrue()};
    Refusable([&] {
        wallet::CoinControlOptions coin_control;
        const wallet::FundingChoices choices{
            wallet::ReadFundOptions(*fixture.wallet, options, recipient_count, coin_control, override_min_fee)};
        if (choices.change_pos) assert(*choices.change_pos <= recipient_count);
        if (coin_control.m_fee_rate) CheckFeeRate(*coin_control.m_fee_rate);
        if (coin_control.m_confirm_target) {
            assert(*coin_control.m_confirm_target >= 1 && *coin_control.m_confirm_target <= fixture.horizon);
        }
        assert(coin_control.m_min_depth >= 0 && coin_control.m_max_depth >= coin_control.m_min_depth);
        if (!options.IsObject()) return;
        const JsonValue& weights{options["input_weights"]};
        if (!weights.IsArray()) return;
        for (const JsonValue& element : weights.MemberValues()) {
            const COutPoint outpoint{Txid::FromUint256(ParseHash256Member(element, "txid")),
                                     element["vout"].AsInt<uint32_t>()};
            const std::optional<int64_t> weight{coin_control.GetInputWeight(outpoint)};
            assert(weight && *weight >= 165 && *weight <= wallet::WALLET_MAX_TX_WEIGHT);
        }
    });
}

/** Send's arguments as the command reads them before it waits for the chain: its options end up funding options. */
void ReadSendArguments(const RequestsFixture& fixture, const JsonValue& request)
{
    const JsonValue& send{request["send"]};
    if (!send.IsObject()) return;
    Refusable([&] {
        JsonValue options{send["options"].IsNull() ? JsonValue{JsonValue::Object} : send["options"]};
        wallet::ReadFeeInstructions(send["conf_target"], send["estimate_mode"], send["fee_rate"], options);
        wallet::RejectCamelCaseOptions(options);
        const bool replaceable{options.HasKey("replaceable") ? options["replaceable"].AsBool() : true};
        const JsonValue outputs{NormalizeOutputsParam(send["outputs"])};
        const std::set<int> subtract_fee_outputs{
            wallet::ReadSubtractFeeOutputs(options["subtract_fee_from_outputs"], outputs.MemberKeys())};
        const std::vector<wallet::PaymentRecipient> recipients{
            wallet::BuildPaymentRecipients(ParseOutputsParam(outputs), subtract_fee_outputs)};
        assert(recipients.size() == outputs.Size());
        CMutableTransaction raw{BuildRawTransaction(options["inputs"], send["outputs"], options["locktime"], replaceable)};
        wallet::RejectOptionsInputWeights(options["inputs"], options);
        wallet::CoinControlOptions coin_control;
        const wallet::FundingChoices choices{
            wallet::ReadFundOptions(*fixture.wallet, options, recipients.size(), coin_control, false)};
        if (choices.change_pos) assert(*choices.change_pos <= recipients.size());
        // Every given input that names a weight has it in the coin control.
        for (const CTxIn& input : raw.vin) {
            const std::optional<int64_t> weight{coin_control.GetInputWeight(input.prevout)};
            if (weight) assert(*weight >= 165 && *weight <= wallet::WALLET_MAX_TX_WEIGHT);
        }
    });
}

//! The most positions a fuzzed import range keeps: importing derives every position (milliseconds each for an
//! ML-DSA key), so a sound range of millions is a slow import by right, not a hang. Refused ranges stay as they are.
constexpr int64_t REQUESTS_MAX_FUZZED_RANGE{8};

/** A copy of the request whose descriptor without a checksum gets its own (a mutation could hardly find one), and
 *  whose sound "range" (a count, or a pair with a small enough start) spans a few positions. */
JsonValue PrepareImportRequest(const JsonValue& request)
{
    JsonValue clamped{request};
    if (!request.IsObject()) return clamped;
    if (const JsonValue& desc{request["desc"]}; desc.IsString() && desc.get_str().find('#') == std::string::npos) {
        const std::string with_checksum{AppendDescriptorChecksum(desc.get_str())};
        if (!with_checksum.empty()) clamped.PutMember("desc", with_checksum);
    }
    if (!request.HasKey("range")) return clamped;
    const JsonValue& range{request["range"]};
    try {
        if (range.IsNumber()) {
            const int64_t end{range.AsInt<int64_t>()};
            if (end > REQUESTS_MAX_FUZZED_RANGE) clamped.PutMember("range", JsonValue{REQUESTS_MAX_FUZZED_RANGE});
        } else if (range.IsArray() && range.Size() == 2 && range[0].IsNumber() && range[1].IsNumber()) {
            const int64_t begin{range[0].AsInt<int64_t>()};
            const int64_t end{range[1].AsInt<int64_t>()};
            if (begin >= 0 && begin <= end && end - begin > REQUESTS_MAX_FUZZED_RANGE &&
                begin <= INT32_MAX - REQUESTS_MAX_FUZZED_RANGE - 1) {
                JsonValue pair{JsonValue::Array};
                pair.AppendElement(begin);
                pair.AppendElement(begin + REQUESTS_MAX_FUZZED_RANGE);
                clamped.PutMember("range", std::move(pair));
            }
        }
    } catch (const std::runtime_error&) {
        // Out of range for the JSON layer: the import refuses it as it is.
    }
    return clamped;
}

/** Each request's timestamp, then its import into a blank descriptor wallet of this input alone. */
void ImportDescriptors(const RequestsFixture& fixture, const JsonValue& request)
{
    const JsonValue& imports{request["import"]};
    if (imports.IsNull()) return;
    std::vector<JsonValue> requests;
    if (imports.IsArray()) {
        for (const JsonValue& item : imports.MemberValues()) requests.push_back(item);
    } else {
        requests.push_back(imports);
    }
    constexpr int64_t now{1'700'000'000};
    for (const JsonValue& item : requests) {
        Refusable([&] {
            const int64_t timestamp{wallet::ParseImportTimestamp(item, now)};
            assert(item["timestamp"].IsNumber() || timestamp == now);
        });
    }
    if (requests.empty()) return;
    const auto wallet{std::make_shared<wallet::CWallet>(fixture.chain.get(), "import",
                                                        wallet::MakeInMemorySQLiteDatabase())};
    // Watch-only unless the input asks for private keys: no master key is offered, so only a descriptor that carries
    // its own private keys can go into a wallet with them.
    const uint64_t keys_flag{request["import_keys"].IsTrue() ? uint64_t{0} : wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS};
    wallet->InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET | keys_flag);
    // A request without a range takes the key pool's size: a few positions, as with a clamped range.
    wallet->m_keypool_size = REQUESTS_MAX_FUZZED_RANGE;
    std::lock_guard lock{wallet->m_wallet_mutex};
    for (const JsonValue& item : requests) {
        Refusable([&] {
            const JsonValue result{wallet::ProcessDescriptorImport(*wallet, PrepareImportRequest(item), /*timestamp=*/1,
                                                                   /*master_keys=*/{})};
            assert(result["success"].IsBool());
            if (result["success"].IsTrue()) {
                assert(!result.HasKey("error"));
            } else {
                const JsonValue& error{result["error"]};
                assert(error.IsObject() && error["code"].IsNumber() && error["message"].IsString());
            }
        });
    }
}

/** Runs a wallet command with positional params on the context's sole wallet; throws what the command throws. */
JsonValue CallCommand(const RPCHelpMan& command, wallet::WalletContext& context, const JsonValue& params)
{
    JSONRPCRequest call;
    call.wallet_restriction.clear();
    call.context = &context;
    call.params = params;
    try {
        return command.HandleRequest(call);
    } catch (const std::runtime_error& e) {
        // A call with the wrong number of params is answered with the command's usage text, which the dispatcher
        // sends as an error like any other.
        if (!IsJsonKindError(e) && e.what() == command.HelpText()) {
            throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, e.what());
        }
        throw;
    }
}

/** The PSBT commands and sendall on the coinless wallet: their arguments are read, then funding finds no coins. */
void RunSpendingCommands(RequestsFixture& fixture, const JsonValue& request)
{
    static const RPCHelpMan createpsbt{wallet::walletcreatefundedpsbt()};
    static const RPCHelpMan processpsbt{wallet::walletprocesspsbt()};
    static const RPCHelpMan sendall{wallet::sendall()};
    for (const auto& [key, command] : {std::pair{"createpsbt", &createpsbt}, std::pair{"processpsbt", &processpsbt},
                                       std::pair{"sendall", &sendall}}) {
        const JsonValue& params{request[key]};
        if (!params.IsArray()) continue;
        Refusable([&] {
            const JsonValue result{CallCommand(*command, fixture.context, params)};
            // Nothing funds a spend from this wallet; only processing a PSBT can answer.
            assert(command == &processpsbt);
            PartiallySignedTransaction psbt;
            std::string error;
            assert(DecodePsbtBase64(psbt, result["psbt"].get_str(), error));
        });
    }
}

//! The destinations a fuzzed sweep pays: version 0 and 1 witness programs, whose address texts are bech32 and may be
//! spelled upper-case, and a data output without an address.
std::vector<CTxDestination> SweepDestinations()
{
    std::vector<CTxDestination> destinations;
    for (uint8_t i = 1; i <= 4; ++i) {
        uint160 key_hash;
        key_hash.data()[0] = i;
        destinations.emplace_back(WitnessV0KeyHash{key_hash});
        uint256 script_hash;
        script_hash.data()[0] = i;
        destinations.emplace_back(WitnessV0ScriptHash{script_hash});
    }
    return destinations;
}

std::string UpperCase(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

/**
 * The sweep's settlement as sendall calls it: each recipient without an amount named once by the text the client
 * gave (upper-case when "upper" lists its index), its output at zero, every address once, at least one share.
 * Settled, the outputs hold exactly the inputs less the fee and the bump fee, the given amounts are untouched and
 * no output is dust.
 */
void SettleSweep(const JsonValue& request)
{
    const JsonValue& settle{request["settle"]};
    if (!settle.IsObject()) return;
    static const std::vector<CTxDestination> destinations{SweepDestinations()};
    Refusable([&] {
        std::set<int64_t> upper;
        if (settle["upper"].IsArray()) {
            for (const JsonValue& index : settle["upper"].MemberValues()) upper.insert(index.AsInt<int64_t>());
        }
        CMutableTransaction tx;
        std::set<std::string> without_amount;
        std::vector<std::optional<CAmount>> given;
        std::set<size_t> used;
        bool has_data{false};
        for (const JsonValue& output : settle["outputs"].AsArray().MemberValues()) {
            const bool share{!output.IsArray()};
            const JsonValue& index_value{share ? output : output[0]};
            const auto index{static_cast<size_t>(index_value.AsInt<uint32_t>() % (destinations.size() + 1))};
            if (index == destinations.size()) {
                // Data: never a share, once at most, amount zero as the outputs reader makes it.
                if (share || has_data) continue;
                has_data = true;
                CScript data;
                data.AppendOpcode(OP_RETURN);
                tx.vout.emplace_back(0, data);
                given.emplace_back(0);
                continue;
            }
            if (!used.insert(index).second) continue;
            const CTxDestination& dest{destinations[index]};
            if (share) {
                std::string text{EncodeAddress(dest)};
                if (upper.contains(static_cast<int64_t>(index))) text = UpperCase(text);
                assert(DecodeAddress(text) == dest);
                without_amount.insert(text);
                tx.vout.emplace_back(0, ScriptForDestination(dest));
                given.emplace_back(std::nullopt);
            } else {
                const CAmount amount{output[1].AsInt<int64_t>()};
                if (!MoneyRange(amount)) continue;
                tx.vout.emplace_back(amount, ScriptForDestination(dest));
                given.emplace_back(amount);
            }
        }
        if (without_amount.empty()) return;
        const JsonValue& values{settle["funds"]};
        wallet::SweepFunds funds;
        funds.total_input = values[0].AsInt<int64_t>();
        funds.fee = values[1].AsInt<int64_t>();
        funds.bump_fee = values[2].AsInt<int64_t>();
        funds.weight = values[3].AsInt<int64_t>();
        funds.max_tx_fee = values[4].AsInt<int64_t>();
        funds.send_max = values[5].IsTrue();
        // What the sweep measures: money amounts and a weight that are never negative.
        for (const CAmount amount : {funds.total_input, funds.fee, funds.bump_fee, funds.max_tx_fee}) {
            if (!MoneyRange(amount)) return;
        }
        if (funds.weight < 0) return;
        const CAmount dust_rate{settle["dust"].AsInt<int64_t>()};
        if (!MoneyRange(dust_rate)) return;
        const CFeeRate dust{dust_rate};

        wallet::SettleSweepOutputs(tx, without_amount, funds, dust);
        CAmount paid{0};
        for (size_t i = 0; i < tx.vout.size(); ++i) {
            const CTxOut& output{tx.vout[i]};
            assert(MoneyRange(output.nValue));
            if (given[i]) assert(output.nValue == *given[i]);
            if (!output.scriptPubKey.IsUnspendable()) assert(!IsDustOutput(output, dust));
            paid += output.nValue;
        }
        assert(paid + funds.fee + funds.bump_fee == funds.total_input);
        assert(funds.fee <= funds.max_tx_fee && funds.weight <= wallet::WALLET_MAX_TX_WEIGHT);
    });
}

/** A key of its own for each number an import names instead of a key text (a mutation can hardly make a key text's
 *  checksum), compressed for even numbers. */
CKey NumberedKey(uint32_t number)
{
    std::array<unsigned char, 32> secret{};
    secret[0] = 1;
    for (size_t i = 0; i < 4; ++i) secret[28 + i] = static_cast<unsigned char>(number >> (8 * (3 - i)));
    CKey key;
    key.SetSecretBytes(secret, number % 2 == 0);
    assert(key.IsValid());
    return key;
}

std::string NumberedKeyText(uint32_t number) { return EncodeWifSecret(NumberedKey(number)); }

/** The labels the wallet holds for the key's destinations. */
std::set<std::string> KeyLabels(const wallet::CWallet& wallet, const CPubKey& pubkey)
{
    std::set<std::string> labels;
    std::lock_guard lock{wallet.m_wallet_mutex};
    for (const CTxDestination& dest : AllDestinationsForPubKey(pubkey)) {
        const wallet::AddressBookEntry* entry{wallet.LookupAddressBookEntry(dest)};
        if (entry && entry->m_label) labels.insert(*entry->m_label);
    }
    return labels;
}

/** A legacy wallet of its own for one input's commands, with a short key pool (a pool key costs a derivation). */
std::shared_ptr<wallet::CWallet> MakeLegacyWallet(const RequestsFixture& fixture, wallet::WalletContext& context,
                                                  const std::string& name)
{
    auto legacy{fixture.MakeWallet(name)};
    legacy->m_keypool_size = 2;
    context.wallets.push_back(legacy);
    return legacy;
}

/** The file the legacy round trip dumps to and the dump texts are imported from; gone between inputs. */
const fs::path& RequestsDumpFile()
{
    static const fs::path file{fuzz::ScratchDirectory() / "requests.dump"};
    return file;
}

/**
 * The single imports in order on a legacy wallet; then, when it holds keys, its dump imported into another legacy
 * wallet, which must then hold every key the first took with one of the labels the first gave that key.
 */
void LegacyImports(const RequestsFixture& fixture, const JsonValue& request)
{
    const JsonValue& calls{request["legacy"]};
    if (!calls.IsArray() || calls.Size() == 0) return;
    static const RPCHelpMan importprivkey{wallet::importprivkey()};
    static const RPCHelpMan importpubkey{wallet::importpubkey()};
    static const RPCHelpMan importaddress{wallet::importaddress()};
    static const RPCHelpMan dumpwallet{wallet::dumpwallet()};
    static const RPCHelpMan importwallet{wallet::importwallet()};
    static const RPCHelpMan dumpprivkey{wallet::dumpprivkey()};
    const std::map<std::string, const RPCHelpMan*> commands{
        {"importprivkey", &importprivkey}, {"importpubkey", &importpubkey}, {"importaddress", &importaddress}};

    wallet::WalletContext context;
    const auto legacy{MakeLegacyWallet(fixture, context, "legacy")};
    std::vector<CKey> keys;
    for (const JsonValue& call : calls.MemberValues()) {
        if (!call.IsArray() || call.Size() == 0 || !call[0].IsString()) continue;
        const auto found{commands.find(call[0].get_str())};
        if (found == commands.end()) continue;
        JsonValue params{JsonValue::Array};
        for (size_t i = 1; i < call.Size(); ++i) params.AppendElement(call[i]);
        if (found->second == &importprivkey && params.Size() > 0 && params[0].IsNumber()) {
            Refusable([&] {
                JsonValue with_key{JsonValue::Array};
                with_key.AppendElement(NumberedKeyText(params[0].AsInt<uint32_t>()));
                for (size_t i = 1; i < params.Size(); ++i) with_key.AppendElement(params[i]);
                params = std::move(with_key);
            });
        }
        Refusable([&] {
            (void)CallCommand(*found->second, context, params);
            if (found->second == &importprivkey) keys.push_back(DecodeWifSecret(params[0].get_str()));
        });
    }
    if (keys.empty()) return;

    const fs::path& file{RequestsDumpFile()};
    fs::remove(file);
    JsonValue file_param{JsonValue::Array};
    file_param.AppendElement(fs::PathToString(file));
    (void)CallCommand(dumpwallet, context, file_param);
    wallet::WalletContext again_context;
    const auto again{MakeLegacyWallet(fixture, again_context, "again")};
    (void)CallCommand(importwallet, again_context, file_param);
    fs::remove(file);
    for (const CKey& key : keys) {
        const CPubKey pubkey{key.ComputePubKey()};
        JsonValue address{JsonValue::Array};
        address.AppendElement(EncodeAddress(PKHash{pubkey.GetID()}));
        assert(CallCommand(dumpprivkey, again_context, address).get_str() == EncodeWifSecret(key));
        const std::set<std::string> labels{KeyLabels(*legacy, pubkey)};
        std::lock_guard lock{again->m_wallet_mutex};
        const wallet::AddressBookEntry* entry{again->LookupAddressBookEntry(PKHash{pubkey.GetID()})};
        if (labels.empty()) continue;
        assert(entry && entry->m_label && labels.contains(*entry->m_label));
    }
}

/** A dump file of any text, imported into a legacy wallet of its own: taken or refused, never worse. */
void ImportDumpText(const RequestsFixture& fixture, const JsonValue& request)
{
    const JsonValue& text{request["dumpfile"]};
    if (!text.IsString()) return;
    static const RPCHelpMan importwallet{wallet::importwallet()};
    const fs::path& file{RequestsDumpFile()};
    {
        std::ofstream out{file, std::ios::binary | std::ios::trunc};
        out << text.get_str();
        assert(out.good());
    }
    wallet::WalletContext context;
    (void)MakeLegacyWallet(fixture, context, "dumped");
    JsonValue file_param{JsonValue::Array};
    file_param.AppendElement(fs::PathToString(file));
    Refusable([&] { (void)CallCommand(importwallet, context, file_param); });
    fs::remove(file);
}

/**
 * The script a number stands for in a fuzzed importmulti request, so that a redeem or witness script can match its
 * output (a mutation can hardly make the hash of one script equal a program in another): the three lowest bits pick
 * the kind, the rest names the key (and the next one for a multisig) or the number of the script inside. An
 * output script and its redeem script are thus written as 8n + 4 and n.
 */
CScript NumberedScript(uint32_t number)
{
    const uint32_t inner{number / 8};
    switch (number % 8) {
    case 0:
        return ScriptForDestination(PKHash{NumberedKey(inner).ComputePubKey().GetID()});
    case 1:
        return ScriptForDestination(WitnessV0KeyHash{NumberedKey(inner).ComputePubKey().GetID()});
    case 2:
        return ScriptForRawPubKey(NumberedKey(inner).ComputePubKey());
    case 3:
        return ScriptForMultisig(1, {NumberedKey(inner).ComputePubKey(), NumberedKey(inner + 1).ComputePubKey()},
                                 /*sort=*/false);
    case 4:
        return ScriptForDestination(ScriptHash{uint160{ScriptId{NumberedScript(inner)}}});
    case 5: {
        const CScript script{NumberedScript(inner)};
        uint256 hash;
        CSHA256().Write(script.data(), script.size()).Finalize(hash.begin());
        return ScriptForDestination(WitnessV0ScriptHash{hash});
    }
    case 6: {
        CScript data;
        data.AppendOpcode(OP_RETURN);
        return data;
    }
    default: {
        CScript anyone;
        anyone.AppendOpcode(OP_TRUE);
        return anyone;
    }
    }
}

/** The member as hex of the numbered script when it is a number; anything else stays as the request gave it. */
void PutNumberedScript(JsonValue& request, const char* key)
{
    const JsonValue& value{request[key]};
    if (!value.IsNumber()) return;
    try {
        request.PutMember(key, EncodeHex(NumberedScript(value.AsInt<uint32_t>())));
    } catch (const std::runtime_error&) {
        // Not a small enough number: the request refuses it as it is.
    }
}

/** The array member's numbers replaced by the text each stands for; anything else stays. */
template <typename F>
void PutNumberedTexts(JsonValue& request, const char* key, F text_of)
{
    const JsonValue& values{request[key]};
    if (!values.IsArray()) return;
    JsonValue replaced{JsonValue::Array};
    for (const JsonValue& value : values.MemberValues()) {
        try {
            if (value.IsNumber()) {
                replaced.AppendElement(text_of(value.AsInt<uint32_t>()));
                continue;
            }
        } catch (const std::runtime_error&) {
        }
        replaced.AppendElement(value);
    }
    request.PutMember(key, std::move(replaced));
}

/**
 * An importmulti request with its fuzzing aids resolved: a number for "scriptPubKey", its "address", "redeemscript"
 * or "witnessscript" stands for the numbered script (an address only where the script has one), a number among
 * "pubkeys" or "keys" for the numbered key; a descriptor gets its checksum and a few positions as with the
 * descriptor imports.
 */
JsonValue PrepareImportMultiRequest(const JsonValue& request)
{
    if (!request.IsObject()) return request;
    JsonValue prepared{PrepareImportRequest(request)};
    PutNumberedScript(prepared, "scriptPubKey");
    if (const JsonValue& spk{prepared["scriptPubKey"]}; spk.IsObject() && spk["address"].IsNumber()) {
        try {
            CTxDestination dest;
            if (DestinationFromScript(NumberedScript(spk["address"].AsInt<uint32_t>()), dest)) {
                JsonValue address{spk};
                address.PutMember("address", EncodeAddress(dest));
                prepared.PutMember("scriptPubKey", std::move(address));
            }
        } catch (const std::runtime_error&) {
        }
    }
    PutNumberedScript(prepared, "redeemscript");
    PutNumberedScript(prepared, "witnessscript");
    PutNumberedTexts(prepared, "pubkeys", [](uint32_t n) { return EncodeHex(NumberedKey(n).ComputePubKey()); });
    PutNumberedTexts(prepared, "keys", NumberedKeyText);
    return prepared;
}

/** The output script of a "scriptPubKey" request as the import reads it, when it reads as one. */
std::optional<CScript> RequestOutputScript(const JsonValue& request)
{
    const JsonValue& spk{request["scriptPubKey"]};
    if (spk.IsString()) {
        if (!IsHexString(spk.get_str())) return std::nullopt;
        const std::vector<uint8_t> bytes{ParseHexBytes(spk.get_str())};
        return CScript{std::span<const uint8_t>{bytes}};
    }
    if (!spk.IsObject() || !spk["address"].IsString()) return std::nullopt;
    const CTxDestination dest{DecodeAddress(spk["address"].get_str())};
    if (!IsValidDestination(dest)) return std::nullopt;
    return ScriptForDestination(dest);
}

/**
 * An output the legacy key store watches once imported, whatever else the wallet learns. A witness output (also
 * inside P2SH) is disowned once an uncompressed key of it is known, since such a key cannot sign for it, and a data
 * output is never anyone's.
 */
bool IsPlainLegacyOutput(const CScript& script)
{
    std::vector<std::vector<unsigned char>> solutions;
    switch (SolveScript(script, solutions)) {
    case OutputScriptType::PUBKEY:
    case OutputScriptType::PUBKEYHASH:
    case OutputScriptType::MULTISIG:
        return true;
    default:
        return false;
    }
}

/** One request's answer: {"success": true[, "warnings"]} or {"success": false, "error": {code, message}[,
 *  "warnings"]}, the warnings a non-empty array of texts. */
void CheckImportMultiResult(const JsonValue& result)
{
    assert(result.IsObject());
    assert(result["success"].IsBool());
    for (const std::string& key : result.MemberKeys()) {
        assert(key == "success" || key == "error" || key == "warnings");
    }
    if (result["success"].IsTrue()) {
        assert(!result.HasKey("error"));
    } else {
        const JsonValue& error{result["error"]};
        assert(error.IsObject() && error["code"].IsNumber() && error["message"].IsString());
    }
    if (result.HasKey("warnings")) {
        const JsonValue& warnings{result["warnings"]};
        assert(warnings.IsArray() && warnings.Size() > 0);
        for (const JsonValue& warning : warnings.MemberValues()) assert(warning.IsString());
    }
}

/**
 * The importmulti command without a rescan on a legacy wallet of this input, without private keys when "keyless" is
 * true, else encrypted and locked when "locked" is true. One answer per request, each of its shape; a "scriptPubKey"
 * request that succeeded leaves its output watched when it is a plain legacy one. A locked wallet takes the call only
 * when every request says "watchonly": true, and then keeps exactly the keys it had: a locked wallet has no key to
 * encrypt a new one with.
 */
void ImportMulti(const RequestsFixture& fixture, const JsonValue& request)
{
    const JsonValue& imports{request["importmulti"]};
    if (imports.IsNull()) return;
    static const RPCHelpMan importmulti{wallet::importmulti()};
    JsonValue requests{imports.IsObject() ? JsonValue{JsonValue::Array} : imports};
    if (imports.IsObject()) requests.AppendElement(imports);
    if (requests.IsArray()) {
        JsonValue prepared{JsonValue::Array};
        for (const JsonValue& item : requests.MemberValues()) prepared.AppendElement(PrepareImportMultiRequest(item));
        requests = std::move(prepared);
    }

    wallet::WalletContext context;
    const auto legacy{MakeLegacyWallet(fixture, context, "multi")};
    // A wallet without private keys of its own cannot be encrypted; it is the one that takes keys into its pool.
    const bool keyless{request["keyless"].IsTrue()};
    if (keyless) legacy->InitWalletFlags(wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const bool locked{!keyless && request["locked"].IsTrue()};
    std::set<CKeyID> keys_before;
    if (locked) {
        {
            std::lock_guard lock{legacy->m_wallet_mutex};
            assert(legacy->EnsureLegacyScriptPubKeyMan());
        }
        // The calibration then settles on its fewest rounds: a second's derivations per input would starve the run.
        legacy->m_derivation_clock = [now = std::make_shared<int64_t>(0)] {
            *now += 1'000'000'000;
            return std::chrono::nanoseconds{*now};
        };
        assert(legacy->EncryptKeyStore("fuzz"));
        assert(legacy->IsKeyStoreLocked());
        std::lock_guard lock{legacy->m_wallet_mutex};
        keys_before = legacy->FindLegacyScriptPubKeyMan()->ListKeyIds();
    }

    JsonValue params{JsonValue::Array};
    params.AppendElement(requests);
    JsonValue options{JsonValue::Object};
    options.AppendMember("rescan", false);
    params.AppendElement(std::move(options));
    bool answered{false};
    Refusable([&] {
        const JsonValue reply{CallCommand(importmulti, context, params)};
        answered = true;
        assert(reply.IsArray() && reply.Size() == requests.Size());
        std::lock_guard lock{legacy->m_wallet_mutex};
        for (size_t i = 0; i < reply.Size(); ++i) {
            const JsonValue& result{reply[i]};
            CheckImportMultiResult(result);
            if (!result["success"].IsTrue() || requests[i].HasKey("desc")) continue;
            const std::optional<CScript> script{RequestOutputScript(requests[i])};
            assert(script);
            if (IsPlainLegacyOutput(*script)) assert(legacy->ScriptOwnership(*script) != wallet::ISMINE_NO);
        }
    });
    if (!locked) return;
    bool all_watch_only{requests.IsArray()};
    if (all_watch_only) {
        for (const JsonValue& item : requests.MemberValues()) {
            all_watch_only = all_watch_only && item.IsObject() && item["watchonly"].IsTrue();
        }
    }
    // Refused as a whole when some request may bring keys; a request that is not an object refuses the call too.
    if (answered) assert(all_watch_only);
    assert(legacy->IsKeyStoreLocked());
    std::lock_guard lock{legacy->m_wallet_mutex};
    assert(legacy->FindLegacyScriptPubKeyMan()->ListKeyIds() == keys_before);
}

} // namespace

FUZZ_TARGET_SETUP(wallet_requests, SetUp)
{
    RequestsFixture& fixture{Fixture()};
    JsonValue request;
    if (!request.ParseJson(fuzz::AsString(buffer)) || !request.IsObject()) return;

    ReadFeeChoice(fixture, request);
    ReadOptions(request);
    ReadRecipients(request);
    // Built once: a command's help texts cost more than reading its argument.
    static const RPCHelpMan settxfee{wallet::settxfee()};
    static const RPCHelpMan setfeerate{wallet::setfeerate()};
    SetPayRate(fixture, settxfee, request["settxfee"]);
    SetPayRate(fixture, setfeerate, request["setfeerate"]);
    Refusable([&] {
        const std::string label{wallet::LabelFromParam(request["label"])};
        assert(label != "*");
    });
    ResolveName(fixture, request["wallet_name"]);
    ReadFunding(fixture, request);
    ReadSendArguments(fixture, request);
    ImportDescriptors(fixture, request);
    RunSpendingCommands(fixture, request);
    SettleSweep(request);
    LegacyImports(fixture, request);
    ImportDumpText(fixture, request);
    ImportMulti(fixture, request);
}
