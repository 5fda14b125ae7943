// A ZeroMQ subscriber for the end-to-end tests: connects to a publisher, subscribes to the given topics, prints
// "ready" once connected, then "topic hexbody hexseq" per message, and stops after a number of messages or when
// none arrived for the timeout.
//
// Usage: zmq_sub <address> <count, 0 for no limit> <timeout in ms> [topic...]   (no topic: every topic)
// Exit status: 0 after count messages, 1 on timeout or a connection failure, 2 for a message not of three frames.

#include <zmq/zmq_subscriber.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::vector<uint8_t>& bytes)
{
    static constexpr char DIGITS[]{"0123456789abcdef"};
    std::string out;
    for (uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <address> <count> <timeout ms> [topic...]\n", argv[0]);
        return 1;
    }
    const std::string address{argv[1]};
    const long count{std::strtol(argv[2], nullptr, 10)};
    const std::chrono::milliseconds timeout{std::strtol(argv[3], nullptr, 10)};
    std::vector<std::string> topics(argv + 4, argv + argc);
    if (topics.empty()) topics.emplace_back();
    try {
        ZmqSubscriber subscriber{address, topics};
        if (!subscriber.WaitConnected(timeout)) {
            std::fprintf(stderr, "no connection to %s\n", address.c_str());
            return 1;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        for (long received{0}; count == 0 || received < count; ++received) {
            const auto message{subscriber.Receive(timeout)};
            if (!message) return 1;
            if (message->frames.size() != 3) {
                std::printf("error: message of %zu frames\n", message->frames.size());
                std::fflush(stdout);
                return 2;
            }
            std::printf("%s %s %s\n", message->Topic().c_str(), Hex(message->Body()).c_str(),
                        Hex(message->frames[2]).c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
