// A ZeroMQ SUB socket for the notifier tests and the subscriber program: connects, subscribes, waits until the
// connection is up, and receives whole multipart messages.

#ifndef ORRINDEL_TEST_ZMQ_ZMQ_SUBSCRIBER_H
#define ORRINDEL_TEST_ZMQ_ZMQ_SUBSCRIBER_H

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

/** One received message, frame by frame (a notifier's messages have three: topic, body, sequence). */
struct ZmqMessage {
    std::vector<std::vector<uint8_t>> frames;

    std::string Topic() const { return frames.empty() ? "" : std::string(frames[0].begin(), frames[0].end()); }
    const std::vector<uint8_t>& Body() const { return frames.at(1); }
    /** The sequence frame as the little-endian number it carries. */
    uint32_t Sequence() const
    {
        const std::vector<uint8_t>& f{frames.at(2)};
        if (f.size() != 4) throw std::runtime_error("sequence frame of " + std::to_string(f.size()) + " bytes");
        return uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
    }
};

/** Owns its own context; not copyable. Every call from one thread. */
class ZmqSubscriber
{
public:
    /** Connects to `address` and subscribes to each topic prefix ("" for all). Throws when libzmq refuses. */
    ZmqSubscriber(const std::string& address, const std::vector<std::string>& topics)
    {
        m_context = zmq_ctx_new();
        m_socket = zmq_socket(m_context, ZMQ_SUB);
        m_monitor_address = "inproc://monitor-" + std::to_string(reinterpret_cast<uintptr_t>(this));
        if (!m_socket || zmq_socket_monitor(m_socket, m_monitor_address.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0) {
            Close();
            throw std::runtime_error("cannot create a subscriber");
        }
        m_monitor = zmq_socket(m_context, ZMQ_PAIR);
        zmq_connect(m_monitor, m_monitor_address.c_str());
        // No limit on the receiving side: a test that floods the publisher must not lose messages here.
        const int unlimited{0};
        zmq_setsockopt(m_socket, ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
        for (const std::string& topic : topics) {
            zmq_setsockopt(m_socket, ZMQ_SUBSCRIBE, topic.data(), topic.size());
        }
        if (zmq_connect(m_socket, address.c_str()) != 0) {
            Close();
            throw std::runtime_error("cannot connect to " + address);
        }
    }
    ~ZmqSubscriber() { Close(); }
    ZmqSubscriber(const ZmqSubscriber&) = delete;
    ZmqSubscriber& operator=(const ZmqSubscriber&) = delete;

    /** Waits until the connection's handshake is done, then a moment for the subscription to reach the publisher
     *  (a publisher drops what it sends before it knows the subscription). False on timeout. */
    bool WaitConnected(std::chrono::milliseconds timeout)
    {
        zmq_pollitem_t item{m_monitor, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, long(timeout.count())) != 1) return false;
        ZmqMessage event;
        if (!ReadFrames(m_monitor, event)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{300});
        return true;
    }

    /** The next whole message, or nothing after `timeout` without one. */
    std::optional<ZmqMessage> Receive(std::chrono::milliseconds timeout)
    {
        zmq_pollitem_t item{m_socket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, long(timeout.count())) != 1) return std::nullopt;
        ZmqMessage message;
        if (!ReadFrames(m_socket, message)) return std::nullopt;
        return message;
    }

private:
    static bool ReadFrames(void* sock, ZmqMessage& out)
    {
        int more{1};
        while (more) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, sock, 0) == -1) {
                zmq_msg_close(&msg);
                return false;
            }
            const auto* data{static_cast<const uint8_t*>(zmq_msg_data(&msg))};
            out.frames.emplace_back(data, data + zmq_msg_size(&msg));
            more = zmq_msg_more(&msg);
            zmq_msg_close(&msg);
        }
        return true;
    }

    void Close()
    {
        const int linger{0};
        if (m_monitor) {
            zmq_setsockopt(m_monitor, ZMQ_LINGER, &linger, sizeof(linger));
            zmq_close(m_monitor);
        }
        if (m_socket) {
            zmq_socket_monitor(m_socket, nullptr, 0);
            zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
            zmq_close(m_socket);
        }
        if (m_context) zmq_ctx_term(m_context);
        m_monitor = m_socket = m_context = nullptr;
    }

    void* m_context{nullptr};
    void* m_socket{nullptr};
    void* m_monitor{nullptr};
    std::string m_monitor_address;
};

#endif // ORRINDEL_TEST_ZMQ_ZMQ_SUBSCRIBER_H
