// "sweepprivkeys": the coins of outside private keys found in the mempool and the unspent-output database, spent
// in outpoint order to one new receiving destination of the wallet. The keys sign alone and live only in this
// call's signing provider; neither a key nor its text reaches a log line or an error message.
//
// The command is registered in the node's blockchain table, beside the coins scan it builds on, with the description
// both share; the node's command hands its request, with the wallet context put in, to the wallet loader, which runs
// this one. The work is the wallet's: it selects a wallet, reserves and labels a destination and reads the wallet's
// fee policy, and the node's command layers must not depend on the wallet. It reaches the node's mempool, chainstate
// and broadcast through the node context behind the wallet context's chain interface.

#include <wallet/rpc/sweep.h>

#include <addresstype.h>
#include <coins.h>
#include <common/messages.h>
#include <common/system.h>
#include <interfaces/chain.h>
#include <json/json_value.h>
#include <kernel/cs_main.h>
#include <key.h>
#include <key_io.h>
#include <node/context.h>
#include <node/transaction.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/blockchain_scan.h>
#include <rpc/blockchain_sweep.h>
#include <rpc/errors.h>
#include <rpc/mining.h>
#include <rpc/request.h>
#include <rpc/server_util.h>
#include <script/interpreter.h>
#include <script/sighash.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <script/taprootbuilder.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/result.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/context.h>
#include <wallet/fees.h>
#include <wallet/reserved_destination.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

namespace {

/**
 * The sweep's receiving destination, handed back to the key pool when the command ends without keeping it. The
 * reservation is touched only under the wallet's lock, which this takes itself whenever it acts.
 */
class SweepReservation
{
public:
    SweepReservation(CWallet& wallet, OutputType type) : m_wallet{wallet}, m_reserved{&wallet, type} {}
    SweepReservation(const SweepReservation&) = delete;
    SweepReservation& operator=(const SweepReservation&) = delete;
    ~SweepReservation()
    {
        std::lock_guard lock{m_wallet.m_wallet_mutex};
        m_reserved.Release();
    }

    /** A receiving (not internal) destination; -12 with the wallet's error text when none can be reserved. */
    CTxDestination Acquire()
    {
        std::lock_guard lock{m_wallet.m_wallet_mutex};
        util::Result<CTxDestination> dest{m_reserved.Acquire(/*internal=*/false)};
        if (!dest) {
            throw MakeJSONRPCError(JSONRPCErrorCode::WalletKeypoolRanOut, util::ResultErrorText(dest).untranslated);
        }
        return *dest;
    }

    void Commit()
    {
        std::lock_guard lock{m_wallet.m_wallet_mutex};
        m_reserved.Commit();
    }

private:
    CWallet& m_wallet;
    ReservedDestination m_reserved;
};

/** The generate commands' refusal for a type none of whose destinations consensus lets a transaction pay. */
void RequirePayableOutputType(OutputType type)
{
    // No destination of the type exists before one is reserved; an empty one carries the same verdict and text.
    if (!OutputTypeValidOnChain(type)) RequirePayableDestination(CNoDestination{});
}

/** Every input signed again for the transaction as it stands; -1 "Failed to sign" when one cannot be. */
void SignSweepInputs(CMutableTransaction& tx, const std::vector<CTxOut>& spent, const FlatSigningProvider& provider)
{
    PrecomputedTransactionData txdata;
    txdata.Prepare(tx, std::vector<CTxOut>{spent}, /*force=*/true);
    const int32_t signing_mode{GetChainSigningFlag() ? SIGNING_MODE_UNIFIED : 0};
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        SigningState state;
        MutableTransactionSignatureCreator creator{tx, i, spent[i].nValue, &txdata, SIGHASH_ALL};
        creator.m_creator_setting = signing_mode;
        if (!ProduceInputSignature(provider, creator, spent[i].scriptPubKey, state)) {
            throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "Failed to sign");
        }
        ApplySignatureToInput(tx.vin[i], state);
    }
}

} // namespace

void AddSweepKey(const CKey& key, FlatSigningProvider& provider, std::set<CScript>& needles)
{
    const CPubKey pubkey{key.ComputePubKey()};
    CHECK_NONFATAL(key.MatchesPubKey(pubkey));
    const CKeyID id{pubkey.GetID()};
    provider.keys[id] = key;
    provider.pubkeys[id] = pubkey;
    needles.insert(ScriptForDestination(PKHashFromKeyId(id)));
    needles.insert(ScriptForRawPubKey(pubkey));
    if (!pubkey.IsCompressed()) return;

    const CScript witness_program{ScriptForDestination(WitnessV0KeyHash{uint160{id}})};
    needles.insert(witness_program);
    provider.scripts[ScriptId{witness_program}] = witness_program;
    needles.insert(ScriptForDestination(ScriptHashOfScript(witness_program)));

    const XOnlyPublicKey internal_key{pubkey};
    if (const auto tweaked{internal_key.ApplyTapTweak(/*merkle_root=*/nullptr)}) {
        needles.insert(ScriptForDestination(WitnessV1Taproot{tweaked->first}));
        TaprootBuilder builder;
        builder.FinalizeWithInternalKey(internal_key);
        provider.taproot_builders[tweaked->first] = std::move(builder);
    }
}

RPCHelpMan sweepprivkeys()
{
    return SweepPrivKeysCommand(
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> JsonValue {
            WalletContext& context{RequireWalletContext(request.context)};
            node::NodeContext& node{EnsureAnyNodeContext(std::any{context.chain ? context.chain->context() : nullptr})};
            const std::shared_ptr<CWallet> wallet{GetWalletForJSONRPCRequest(request)};

            const CoinControlOptions coin_control;
            FlatSigningProvider provider;
            std::set<CScript> needles;
            std::string sweep_label;
            const JsonValue& options{request.params[0]};
            for (size_t i = 0; i < options.Size(); ++i) {
                const std::string& name{options.MemberKeys()[i]};
                const JsonValue& value{options.MemberValues()[i]};
                if (name == "privkeys") {
                    const JsonValue& texts{value.AsArray()};
                    for (size_t k = 0; k < texts.Size(); ++k) {
                        const CKey key{DecodeWifSecret(texts[k].get_str())};
                        // The text is a secret: the message never quotes it.
                        if (!key.IsValid()) {
                            throw MakeJSONRPCError(JSONRPCErrorCode::InvalidAddressOrKey,
                                                   "Invalid private key encoding");
                        }
                        AddSweepKey(key, provider, needles);
                    }
                } else if (name == "label") {
                    (void)value.get_str(); // a label is text; the shared reader would take null as the empty one
                    sweep_label = LabelFromParam(value);
                } else {
                    throw MakeJSONRPCError(JSONRPCErrorCode::InvalidParameter, "Unrecognised option '" + name + "'");
                }
            }

            // A sweep to a script no block may hold would be signed and broadcast for nothing: the type is checked
            // before anything is reserved, the reserved destination once more.
            std::optional<SweepReservation> reservation;
            {
                std::lock_guard lock{wallet->m_wallet_mutex};
                const OutputType type{wallet->ChooseChangeType(wallet->m_default_change_type, {})};
                RequirePayableOutputType(type);
                reservation.emplace(*wallet, type);
            }
            const CTxDestination sweep_dest{reservation->Acquire()};
            RequirePayableDestination(sweep_dest);

            ChainstateManager& chainman{EnsureNodeChainman(node)};
            std::map<COutPoint, Coin> found_coins;
            std::unique_ptr<CCoinsViewCursor> cursor;
            {
                std::lock_guard lock{cs_main};
                if (node.mempool) node.mempool->FindScriptPubKey(needles, found_coins);
                Chainstate& chainstate{chainman.CurrentChainstate()};
                chainstate.ForceFlushStateToDisk();
                cursor = chainstate.CoinsDB().Cursor();
                CHECK_NONFATAL(cursor);
            }
            // A walk of its own: it takes neither the scan command's reservation nor its progress and abort flags.
            std::atomic<int> progress{0};
            const std::atomic<bool> abort{false};
            int64_t count{0};
            if (!FindScriptPubKeysInCoins(progress, abort, count, *cursor, needles, found_coins,
                                          node.rpc_interruption_point)) {
                throw MakeJSONRPCError(JSONRPCErrorCode::MiscError, "UTXO FindScriptPubKey failed");
            }
            cursor.reset();

            CMutableTransaction sweep_tx;
            std::vector<CTxOut> input_txos;
            CAmount total_in{0};
            for (const auto& [outpoint, coin] : found_coins) {
                sweep_tx.vin.emplace_back(outpoint);
                input_txos.push_back(coin.out);
                total_in += coin.out.nValue;
            }
            if (total_in == 0) throw MakeJSONRPCError(JSONRPCErrorCode::WalletInsufficientFunds, "No value to sweep");
            sweep_tx.vout.emplace_back(total_in, ScriptForDestination(sweep_dest));

            // The first pass pays no fee; the loop normally ends in the second, once the signatures' sizes are known.
            const CFeeRate dust_rate{wallet->chain().relayDustFeeRate()};
            while (true) {
                if (IsDustOutput(sweep_tx.vout[0], dust_rate)) {
                    throw MakeJSONRPCError(JSONRPCErrorCode::VerifyRejected, "Swept value would be dust");
                }
                SignSweepInputs(sweep_tx, input_txos, provider);
                const int64_t vsize{VirtualSizeOfTransaction(CTransaction{sweep_tx}, 0, 0)};
                const CAmount fee_needed{MinimumFeeForSize(*wallet, uint32_t(vsize), coin_control, nullptr)};
                if (fee_needed <= total_in - sweep_tx.vout[0].nValue) break;
                sweep_tx.vout[0].nValue = total_in - fee_needed;
            }
            const CTransactionRef tx{MakeTransactionRef(std::move(sweep_tx))};

            // Labelled before the broadcast, so that the wallet takes the arriving payment for a receive, not change.
            if (!wallet->StoreAddressBookEntryInTxn(sweep_dest, sweep_label, AddressPurpose::RECEIVE,
                                                    "sweepprivkeys")) {
                throw MakeJSONRPCError(JSONRPCErrorCode::WalletError, CWallet::ADDRESS_BOOK_WRITE_ERROR);
            }
            std::string error_text;
            const TransactionErrorCode result{node::BroadcastTransaction(
                node, tx, error_text, node::MaxFeeCap{wallet->m_default_max_tx_fee}, /*relay=*/true,
                /*wait_callback=*/true, /*ignore_rejects=*/{})};
            if (result != TransactionErrorCode::Ok) {
                // The destination goes back to the pool unused: it must not keep the label either.
                wallet->DelUnusedOwnAddressBookEntry(sweep_dest);
                throw JSONErrorFromTransactionError(result, error_text);
            }
            reservation->Commit();
            return tx->GetHash().GetHex();
        });
}

} // namespace wallet
