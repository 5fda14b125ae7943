#include <zmq/zmqabstractnotifier.h>

#include <cassert>

CZMQAbstractNotifier::~CZMQAbstractNotifier()
{
    // A notifier still holding a socket was never shut down: its socket would stay bound for the process's life.
    assert(!psocket);
}

bool CZMQAbstractNotifier::NotifyBlock(const CBlockIndex*) { return true; }
bool CZMQAbstractNotifier::NotifyBlockConnect(const CBlockIndex*) { return true; }
bool CZMQAbstractNotifier::NotifyBlockDisconnect(const CBlockIndex*) { return true; }
bool CZMQAbstractNotifier::NotifyTransactionAcceptance(const CTransaction&, uint64_t) { return true; }
bool CZMQAbstractNotifier::NotifyTransactionRemoval(const CTransaction&, uint64_t) { return true; }
bool CZMQAbstractNotifier::NotifyTransaction(const CTransaction&) { return true; }
bool CZMQAbstractNotifier::NotifyWalletTransaction(const CTransaction&, const uint256&) { return true; }
