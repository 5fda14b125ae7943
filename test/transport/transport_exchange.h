// Moving bytes between two transports in memory, for the transport tests and the transport fuzz target. Only the
// transport interface: no test framework.

#ifndef ORRINDEL_TEST_TRANSPORT_TRANSPORT_EXCHANGE_H
#define ORRINDEL_TEST_TRANSPORT_TRANSPORT_EXCHANGE_H

#include <transport.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace transport_test {

/** Takes everything `from` has to send. */
inline std::vector<uint8_t> TakePending(Transport& from)
{
    const auto pending = from.PendingSendBytes(false);
    std::vector<uint8_t> bytes(pending.bytes.begin(), pending.bytes.end());
    from.MarkBytesSent(bytes.size());
    return bytes;
}

/** Feeds all of `bytes` into `to`, taking every complete message on the way. False when the transport
 *  refused the stream. */
inline bool FeedAll(Transport& to, std::span<const uint8_t> bytes, std::vector<CNetMessage>& received)
{
    while (!bytes.empty()) {
        if (!to.FeedReceivedBytes(bytes)) return false;
        while (to.HasCompleteMessage()) received.push_back(to.GetReceivedMessage(std::chrono::microseconds{0}));
    }
    while (to.HasCompleteMessage()) received.push_back(to.GetReceivedMessage(std::chrono::microseconds{0}));
    return true;
}

/** Moves bytes both ways until neither side has anything left to send. */
inline bool Exchange(Transport& a, Transport& b, std::vector<CNetMessage>& at_a, std::vector<CNetMessage>& at_b)
{
    for (;;) {
        const auto ab = TakePending(a), ba = TakePending(b);
        if (ab.empty() && ba.empty()) return true;
        if (!FeedAll(b, ab, at_b) || !FeedAll(a, ba, at_a)) return false;
    }
}

} // namespace transport_test

#endif // ORRINDEL_TEST_TRANSPORT_TRANSPORT_EXCHANGE_H
