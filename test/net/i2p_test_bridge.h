// A scripted SAM 3.1 bridge on 127.0.0.1 that answers as an I2P router would, and the key blobs and destination
// texts it deals in: for the I2P session's tests and for the connection manager's "i2paccept" thread.

#ifndef ORRINDEL_TEST_NET_I2P_TEST_BRIDGE_H
#define ORRINDEL_TEST_NET_I2P_TEST_BRIDGE_H

#include <net/loopback_server.h>

#include <i2p.h>
#include <netbase.h>
#include <random.h>
#include <util/strencodings.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace net_test {

/** A key blob as a router makes it: a destination with the given certificate length, then 32
 *  bytes of private keys. */
inline std::vector<uint8_t> I2pTestKeyBlob(uint16_t cert_len = 0)
{
    std::vector<uint8_t> blob(387 + cert_len + 32);
    for (size_t pos = 0; pos < blob.size(); pos += 32) {
        GetRandomBytes(std::span{blob}.subspan(pos, std::min<size_t>(32, blob.size() - pos)));
    }
    blob[385] = static_cast<uint8_t>(cert_len >> 8);
    blob[386] = static_cast<uint8_t>(cert_len & 0xff);
    return blob;
}

inline std::string I2pTestEncode(const std::vector<uint8_t>& bytes) { return i2p::ConvertI2PBase64(EncodeBase64(bytes)); }

inline std::string I2pTestDestText(const std::vector<uint8_t>& blob)
{
    return I2pTestEncode(i2p::DestinationFromKeyBlob(blob));
}

/**
 * A SAM bridge that answers every request as a router would. `override_reply` may answer a request
 * instead (returning the raw line, without "\n", or the empty text to keep the default); the
 * accepted-stream script runs after a STREAM ACCEPT was answered OK.
 */
class I2pTestBridge
{
public:
    std::mutex m_mutex;
    std::vector<std::string> m_requests;             // guarded by m_mutex
    std::vector<std::vector<uint8_t>> m_made_blobs;  // guarded by m_mutex
    std::function<std::string(const std::string&)> m_override_reply;
    std::function<void(const LoopbackConn&)> m_on_accept;
    const std::vector<uint8_t> m_peer_blob{I2pTestKeyBlob()};
    LoopbackServer m_server{[this](const LoopbackConn& conn) { Serve(conn); }};

    Proxy Bridge() const { return Proxy{m_server.Service()}; }
    std::vector<std::string> Requests()
    {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }
    size_t Count(const std::string& prefix)
    {
        std::lock_guard lock{m_mutex};
        return std::count_if(m_requests.begin(), m_requests.end(),
                             [&](const std::string& r) { return r.starts_with(prefix); });
    }

private:
    std::vector<uint8_t> MakeBlob()
    {
        std::vector<uint8_t> blob{I2pTestKeyBlob(7)};
        std::lock_guard lock{m_mutex};
        m_made_blobs.push_back(blob);
        return blob;
    }

    void Serve(const LoopbackConn& conn)
    {
        for (;;) {
            const std::optional<std::string> request{conn.ReadLine()};
            if (!request) return;
            {
                std::lock_guard lock{m_mutex};
                m_requests.push_back(*request);
            }
            std::string reply{m_override_reply ? m_override_reply(*request) : std::string{}};
            if (reply.empty()) reply = DefaultReply(*request);
            conn.Write(reply + "\n");
            if (request->starts_with("STREAM ACCEPT") && reply.find("RESULT=OK") != std::string::npos) {
                if (m_on_accept) {
                    m_on_accept(conn);
                } else {
                    conn.Write(I2pTestDestText(m_peer_blob) + "\n");
                    conn.WaitForClose();
                }
                return;
            }
            if (request->starts_with("STREAM CONNECT") && reply.find("RESULT=OK") != std::string::npos) {
                conn.Write("hello");
                conn.WaitForClose();
                return;
            }
        }
    }

    std::string DefaultReply(const std::string& request)
    {
        if (request == "HELLO VERSION MIN=3.1 MAX=3.1") return "HELLO REPLY RESULT=OK VERSION=3.1";
        if (request == "DEST GENERATE SIGNATURE_TYPE=7") {
            const std::vector<uint8_t> blob{MakeBlob()};
            return "DEST REPLY PUB=" + I2pTestDestText(blob) + " PRIV=" + I2pTestEncode(blob);
        }
        if (request.starts_with("SESSION CREATE")) {
            if (request.find("DESTINATION=TRANSIENT") != std::string::npos) {
                return "SESSION STATUS RESULT=OK DESTINATION=" + I2pTestEncode(MakeBlob());
            }
            const size_t pos{request.find("DESTINATION=")};
            const std::string key{request.substr(pos + 12, request.find(' ', pos) - pos - 12)};
            return "SESSION STATUS RESULT=OK DESTINATION=" + key;
        }
        if (request.starts_with("NAMING LOOKUP")) {
            return "NAMING REPLY RESULT=OK NAME=x VALUE=" + I2pTestDestText(m_peer_blob);
        }
        if (request.starts_with("STREAM ACCEPT") || request.starts_with("STREAM CONNECT")) {
            return "STREAM STATUS RESULT=OK";
        }
        return "UNKNOWN RESULT=I2P_ERROR";
    }
};

} // namespace net_test

#endif // ORRINDEL_TEST_NET_I2P_TEST_BRIDGE_H
