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
// Each reader runs on its own, so one refusal hides nothing from the next.
//
// Properties: a refusal is a JSON-RPC error object, or one of the JSON value's own kind errors, which the command
// dispatcher answers as such; nothing else escapes. A fee rate or a wallet pay rate that is read lies within its
// bounds. A wallet name that resolves names exactly the wallet directory joined with it, carries no byte the file
// system would cut the path at, is a regular file only as a bare name, and stays inside the directory unless the
// name is absolute or climbs out with "..", which an operator's own "-wallet" paths may do. Funding options that are
// read leave a change position within the recipients, per-input weights within an input's bounds and a fee rate
// within its own. An import answers {"success"} or {"success": false, "error"} with a JSON-RPC error object.

#include <fuzz.h>
#include <fuzz_input.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <node/context.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <rpc/parameters.h>
#include <rpc/rawtransaction_util.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <wallet/coin_selection_driver.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/backup.h>
#include <wallet/rpc/fee_rate.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/util.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/wallet_by_name.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <mutex>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

/**
 * What the readers need of a node: a chain whose fee estimator answers the horizon question (nothing else of a
 * node), one wallet over an in-memory database, registered as the sole wallet of a context so that the fee-rate
 * commands find it, and a wallet directory with an old bare data file, a wallet directory and a link to it.
 */
struct RequestsFixture {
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
        chain = interfaces::MakeChain(node);
        horizon = chain->maxFeeEstimateHorizon();
        assert(horizon > 1);
        wallet = std::make_shared<wallet::CWallet>(chain.get(), "requests", wallet::MakeInMemorySQLiteDatabase());
        // A floor above the relay minimum (0 without a mempool), so that both lower bounds are reached.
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

    ~RequestsFixture()
    {
        context.wallets.clear();
        wallet.reset();
        chain.reset();
    }
};

RequestsFixture& Fixture()
{
    static RequestsFixture fixture;
    return fixture;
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

} // namespace

FUZZ_TARGET(wallet_requests)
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
}
