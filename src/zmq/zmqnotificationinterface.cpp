/*
 * Turns the "-zmqpub" options into running notifiers and passes node events on to them. Create
 * builds the notifiers from the arguments and has Initialize open one libzmq context and start
 * them one after another; if that fails, the log gets a warning and the caller a null pointer. The
 * event handlers all go through ForEachNotifier, and each notifier's own overrides decide what is
 * sent. Shutdown cuts the wallet signal first, then stops the notifiers, and ends the context
 * last.
 */
#include <zmq/zmqnotificationinterface.h>

#include <common/args.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <node/wallet_transaction_signal.h>
#include <primitives/block.h>
#include <zmq/zmqabstractnotifier.h>
#include <zmq/zmqpublishnotifier.h>
#include <zmq/zmqutil.h>

#include <zmq.h>

#include <cassert>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

std::unique_ptr<CZMQNotificationInterface> g_zmq_interface;

// Shutdown still calls into the notifiers, so it has to run before the loop destroys them. It also
// copes with a half-finished start, which is how Create gets rid of an interface whose Initialize
// failed.
CZMQNotificationInterface::~CZMQNotificationInterface()
{
    Shutdown();
    m_wallet_tx_connection = {};
    for (auto& notifier : m_notifier_list) notifier.reset();
}

std::list<const CZMQAbstractNotifier*> CZMQNotificationInterface::ListNotifiers() const
{
    std::list<const CZMQAbstractNotifier*> result;
    for (const auto& notifier : m_notifier_list) result.push_back(notifier.get());
    return result;
}

// Each value of a repeated option gets a notifier of its own. Two "-zmqpubhashtx" values and one
// "-zmqpubrawtx" give three list entries, the two hashtx ones first.
std::unique_ptr<CZMQNotificationInterface> CZMQNotificationInterface::Create(ReadBlockFn read_block)
{
    using NotifierFactory = std::function<std::unique_ptr<CZMQAbstractNotifier>()>;
    // Walked in type-name order, which is also the order subscribers see within one event.
    const std::map<std::string, NotifierFactory> factories{
        {"pubhashblock", CZMQAbstractNotifier::MakeDefault<CZMQPublishHashBlockNotifier>},
        {"pubhashtx", CZMQAbstractNotifier::MakeDefault<CZMQPublishHashTransactionNotifier>},
        {"pubhashwallettx", CZMQAbstractNotifier::MakeDefault<CZMQPublishHashWalletTransactionNotifier>},
        {"pubrawblock",
         [read_block]() -> std::unique_ptr<CZMQAbstractNotifier> {
             return std::make_unique<CZMQPublishRawBlockNotifier>(read_block);
         }},
        {"pubrawtx", CZMQAbstractNotifier::MakeDefault<CZMQPublishRawTransactionNotifier>},
        {"pubrawwallettx", CZMQAbstractNotifier::MakeDefault<CZMQPublishRawWalletTransactionNotifier>},
        {"pubsequence", CZMQAbstractNotifier::MakeDefault<CZMQPublishSequenceNotifier>},
    };

    std::list<std::unique_ptr<CZMQAbstractNotifier>> notifiers;
    std::vector<std::string> given; // each notifier's option value as the user wrote it, in list order
    for (const auto& [type, factory] : factories) {
        const std::string option{"-zmq" + type};
        for (std::string address : g_args_manager.GetStringList(option)) {
            // Saved before the prefix is rewritten below. It grows in step with the notifiers
            // list, one entry each, and the failure report relies on equal positions in both.
            given.push_back(address);
            constexpr std::string_view UNIX_PREFIX{"unix:"};
            if (address.starts_with(UNIX_PREFIX)) address.replace(0, UNIX_PREFIX.size(), "ipc://");
            std::unique_ptr<CZMQAbstractNotifier> notifier{factory()};
            notifier->SetType(type);
            notifier->SetAddress(address);
            // The mark is a 32-bit option to libzmq: a larger value keeps its low 32 bits, and a negative result
            // leaves the default.
            const int64_t mark{g_args_manager.GetIntOption(option + "hwm", DEFAULT_ZMQ_SNDHWM)};
            // All addresses of a type share one "hwm" option. Worked numbers: 4294967301 (2^32 +
            // 5) is passed on as 5, and 4294967295 as -1.
            notifier->SetOutboundMessageHighWaterMark(static_cast<int32_t>(static_cast<uint32_t>(mark)));
            notifiers.push_back(std::move(notifier));
        }
    }
    if (notifiers.empty()) return nullptr;

    std::unique_ptr<CZMQNotificationInterface> interface{new CZMQNotificationInterface()};
    interface->m_notifier_list = std::move(notifiers);
    if (!interface->Initialize()) {
        // The node runs on without any notifier: an operator who asked for them must learn it without -debug=zmq.
        // The notifier that failed is the one that says why; a context that could not be made names the first.
        size_t failed{0};
        // If the context failed, no notifier was started, so the loop below finds no start error
        // and leaves this reason and position 0 in place.
        std::string reason{interface->m_context_error};
        size_t position{0};
        for (const auto& notifier : interface->m_notifier_list) {
            if (!notifier->StartError().empty()) {
                // Initialize stops at the first failure, so the first text found belongs to the
                // notifier that ended the start. With three notifiers and a bind error in the
                // second, failed is 1 and given[1] is quoted.
                failed = position;
                reason = notifier->StartError();
                break;
            }
            ++position;
        }
        const CZMQAbstractNotifier& named{**std::next(interface->m_notifier_list.begin(), failed)};
        constexpr std::string_view PUB_PREFIX{"pub"};
        // The format already has "-zmqpub", so "pubrawtx" is cut to "rawtx" here.
        LogWarning("ZMQ notifier for -zmqpub%s=%s could not start: %s; no ZMQ notifications\n",
                   named.GetType().substr(PUB_PREFIX.size()), given[failed], reason);
        return nullptr;
    }
    return interface;
}

bool CZMQNotificationInterface::Initialize()
{
    int major{0};
    int minor{0};
    int patch{0};
    zmq_version(&major, &minor, &patch);
    LogDebug(VNLog::ZMQ, "version %d.%d.%d\n", major, minor, patch);
    LogDebug(VNLog::ZMQ, "Initialize notification interface\n");
    assert(!pcontext);

    m_wallet_tx_connection = g_wallet_transaction_signal.connect(
        [this](const CTransactionRef& tx, const uint256& block_hash) { TransactionAddedToWallet(tx, block_hash); });

    pcontext = zmq_ctx_new();
    if (!pcontext) {
        m_context_error = zmqError("Unable to initialize context");
        return false;
    }
    for (const auto& notifier : m_notifier_list) {
        if (!notifier->Initialize(pcontext)) {
            LogDebug(VNLog::ZMQ, "Notifier %s failed (address = %s)\n", notifier->GetType(), notifier->GetAddress());
            return false;
        }
        LogDebug(VNLog::ZMQ, "Notifier %s ready (address = %s)\n", notifier->GetType(), notifier->GetAddress());
    }
    return true;
}

void CZMQNotificationInterface::Shutdown()
{
    LogDebug(VNLog::ZMQ, "Shutdown notification interface\n");
    // First, so that no wallet thread is inside a send when the sockets close.
    m_wallet_tx_connection.disconnect();
    // No context means that no notifier was started or that Shutdown has already run, so a second
    // call ends here.
    if (!pcontext) return;
    for (const auto& notifier : m_notifier_list) {
        LogDebug(VNLog::ZMQ, "Shutdown notifier %s at %s\n", notifier->GetType(), notifier->GetAddress());
        notifier->Shutdown();
    }
    // zmq_ctx_term blocks until every socket of the context is closed, so the notifiers must have
    // shut down before it.
    zmq_ctx_term(pcontext);
    pcontext = nullptr;
}

template <typename Fn>
void CZMQNotificationInterface::ForEachNotifier(Fn&& fn)
{
    for (const auto& notifier : m_notifier_list) fn(*notifier);
}

void CZMQNotificationInterface::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork,
                                                bool initial_download)
{
    // Nothing is sent when the new tip is the fork point itself, since no block was added on top,
    // nor during the initial download. Otherwise only the tip is announced: a reorganisation that
    // connects three blocks causes one NotifyBlock call per notifier.
    if (new_tip == fork || initial_download) return;
    ForEachNotifier([new_tip](CZMQAbstractNotifier& notifier) { notifier.NotifyBlock(new_tip); });
}

void CZMQNotificationInterface::TransactionAddedToMempool(const NewMempoolTransactionInfo& info,
                                                          uint64_t mempool_sequence)
{
    const CTransaction& tx{*info.m_tx};
    ForEachNotifier([&tx, mempool_sequence](CZMQAbstractNotifier& notifier) {
        // The acceptance event depends on the first call: a notifier whose NotifyTransaction
        // returned false, as after a failed send, is not asked for it.
        if (notifier.NotifyTransaction(tx)) notifier.NotifyTransactionAcceptance(tx, mempool_sequence);
    });
}

void CZMQNotificationInterface::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason,
                                                              uint64_t mempool_sequence)
{
    ForEachNotifier([&tx, mempool_sequence](CZMQAbstractNotifier& notifier) {
        notifier.NotifyTransactionRemoval(*tx, mempool_sequence);
    });
}

void CZMQNotificationInterface::BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block,
                                               const CBlockIndex* index)
{
    // A background chainstate re-validates history the active chain already announced.
    if (role == ChainstateRole::BACKGROUND) return;
    // Transactions are announced in block order before the block event itself. NotifyTransaction
    // is the same call as on mempool entry, so a transaction seen in both places is published
    // twice by the transaction notifiers.
    for (const CTransactionRef& tx : block->vtx) {
        ForEachNotifier([&tx](CZMQAbstractNotifier& notifier) { notifier.NotifyTransaction(*tx); });
    }
    ForEachNotifier([index](CZMQAbstractNotifier& notifier) { notifier.NotifyBlockConnect(index); });
}

void CZMQNotificationInterface::BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index)
{
    // Transactions of a removed block are announced again, also in block order and before the
    // disconnect event.
    for (const CTransactionRef& tx : block->vtx) {
        ForEachNotifier([&tx](CZMQAbstractNotifier& notifier) { notifier.NotifyTransaction(*tx); });
    }
    ForEachNotifier([index](CZMQAbstractNotifier& notifier) { notifier.NotifyBlockDisconnect(index); });
}

void CZMQNotificationInterface::TransactionAddedToWallet(const CTransactionRef& tx, const uint256& block_hash)
{
    ForEachNotifier([&tx, &block_hash](CZMQAbstractNotifier& notifier) {
        notifier.NotifyWalletTransaction(*tx, block_hash);
    });
}
