// Fixtures of the notifier tests: "-zmqpub" options on the process's arguments, ipc addresses in a temporary
// directory, block index entries and transactions, and a subscriber that collects what the notifiers publish.

#ifndef ORRINDEL_TEST_ZMQ_ZMQ_TEST_UTIL_H
#define ORRINDEL_TEST_ZMQ_ZMQ_TEST_UTIL_H

#include <chain.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <kernel/mempool_entry.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <uint256.h>
#include <zmq/zmqnotificationinterface.h>

#include "common/args_test_util.h"
#include "zmq/zmq_subscriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zmq_test {

inline constexpr const char* TYPES[]{"pubhashblock", "pubhashtx",   "pubhashwallettx", "pubrawblock",
                                     "pubrawtx",     "pubrawwallettx", "pubsequence"};

/** Parses the words as the process's command line, registering the "-zmqpub" options the first time. */
inline void SetOptions(const std::vector<std::string>& words)
{
    static const bool registered{[] {
        for (const char* type : TYPES) {
            g_args_manager.AddArg(std::string{"-zmq"} + type + "=<address>", "", ArgsManager::ANY_VALUE,
                                  ArgGroup::ZMQ_OPTIONS);
            g_args_manager.AddArg(std::string{"-zmq"} + type + "hwm=<n>", "", ArgsManager::ANY_VALUE,
                                  ArgGroup::ZMQ_OPTIONS);
        }
        return true;
    }()};
    (void)registered;
    ASSERT_EQ(Parse(g_args_manager, words), "");
}

/** A hash whose stored bytes are 0, 1, ..., 31 from `first` on, so that reversal shows. */
inline uint256 CountingHash(uint8_t first)
{
    uint256 h;
    for (int i = 0; i < 32; ++i) h.data()[i] = uint8_t(first + i);
    return h;
}

/** A transaction that differs by `n`, with a witness so that "rawtx" must carry the witness form. */
inline CTransactionRef MakeTx(uint32_t n)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(Txid::FromUint256(CountingHash(uint8_t(n))), n);
    mtx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(3, uint8_t(n))};
    const uint8_t script[]{0x51};
    mtx.vout.emplace_back(CAmount{1000} + n, CScript{std::span{script}});
    mtx.nLockTime = n;
    return MakeTransactionRef(std::move(mtx));
}

/** The mempool's report of a new entry, with nothing but the transaction. */
inline NewMempoolTransactionInfo MempoolInfo(const CTransactionRef& tx)
{
    NewMempoolTransactionInfo info;
    info.m_tx = tx;
    return info;
}

inline std::string SerializeHex(const CTransaction& tx)
{
    DataStream stream;
    stream << TX_PARAMS_WITNESS(tx);
    return EncodeHex(stream);
}

/** A block index entry of its own hash; the hash lives as long as the entry. */
struct BlockEntry {
    uint256 hash;
    CBlockIndex index;

    explicit BlockEntry(const uint256& h) : hash{h} { index.phashBlock = &hash; }
    BlockEntry(const BlockEntry&) = delete;
    BlockEntry& operator=(const BlockEntry&) = delete;
};

/** A message as compared in the tests: topic, body in hex, sequence number. */
struct Seen {
    std::string topic;
    std::string body;
    uint32_t sequence;

    bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << s.topic << " " << s.body << " " << s.sequence;
}

/** Receives until `count` messages arrived or none came for two seconds. A message not of three frames fails the
 *  test. */
inline std::vector<Seen> Collect(ZmqSubscriber& sub, size_t count)
{
    std::vector<Seen> out;
    while (out.size() < count) {
        const auto m{sub.Receive(std::chrono::seconds{2})};
        if (!m) break;
        EXPECT_EQ(m->frames.size(), 3u);
        if (m->frames.size() != 3) break;
        out.push_back({m->Topic(), EncodeHex(m->Body()), m->Sequence()});
    }
    return out;
}

/** A temporary directory for ipc endpoints; removed afterwards. */
class ZmqTest : public ::testing::Test
{
protected:
    std::string m_dir;

    void SetUp() override
    {
        std::string templ{"/tmp/orrindel_zmq_XXXXXX"};
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        m_dir = templ;
    }
    void TearDown() override
    {
        g_zmq_interface.reset();
        SetOptions({});
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string Ipc(const std::string& name) const { return "ipc://" + m_dir + "/" + name; }
};

} // namespace zmq_test

#endif // ORRINDEL_TEST_ZMQ_ZMQ_TEST_UTIL_H
