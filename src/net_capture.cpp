/*
 * Appends each captured message as one binary record to a file for its peer and direction. The
 * default hook enters WriteCapturedMessage, which supplies the data directory, and
 * WriteCapturedMessageIn then stands between the caller and AppendRecord, which does the writing
 * and throws on failure. A single atomic flag, shared by all threads, turns the first such failure
 * into a lasting stop until ResetCaptureFailure clears it.
 */
#include <net_capture.h>

#include <common/args.h>
#include <logging.h>
#include <streams.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <ios>

namespace {

/** Set by the first failure: later messages are no longer captured. */
std::atomic<bool> g_capture_failed{false};

/** The message-type field of a record. */
constexpr size_t CAPTURE_TYPE_SIZE{12};

void AppendRecord(const fs::path& net_dir, const CAddress& addr, const std::string& msg_type,
                  std::span<const unsigned char> data, bool is_incoming)
{
    const int64_t now{GetTime<std::chrono::microseconds>().count()};
    std::string dir_name{addr.AddressPortText()};
    std::replace(dir_name.begin(), dir_name.end(), ':', '_');
    const fs::path dir{net_dir / "message_capture" / fs::PathFromString(dir_name)};
    if (!fs::is_directory(dir)) fs::create_directories(dir);
    const fs::path path{dir / (is_incoming ? "msgs_recv.dat" : "msgs_sent.dat")};
    AutoFile file{fsbridge::fopen(path, "ab")};
    if (file.IsNull()) throw std::ios_base::failure("Cannot open " + fs::PathToString(path));
    file << now;
    // The field has a fixed width: "ping" is written as 4 bytes and 8 zeros, a longer type is cut
    // at 12.
    const size_t type_len{std::min(msg_type.size(), CAPTURE_TYPE_SIZE)};
    file.write(std::as_bytes(std::span{msg_type.data(), type_len}));
    for (size_t i = type_len; i < CAPTURE_TYPE_SIZE; ++i) file << uint8_t{0};
    file << static_cast<uint32_t>(data.size());
    if (!data.empty()) file.write(std::as_bytes(data));
    // Buffered bytes may reach the disk only here, so a full disk can first show up at the close.
    if (file.fclose() != 0) {
        throw std::ios_base::failure("Error closing " + fs::PathToString(path) +
                                     " after write, file contents are likely incomplete");
    }
}

} // namespace

CaptureMessageFunction CaptureMessageHook{WriteCapturedMessage};

void WriteCapturedMessageIn(const fs::path& net_dir, const CAddress& addr, const std::string& msg_type,
                            std::span<const unsigned char> data, bool is_incoming)
{
    if (g_capture_failed) return;
    try {
        // When several threads fail at once, the exchange below lets just one of them log.
        AppendRecord(net_dir, addr, msg_type, data, is_incoming);
    } catch (const std::exception& e) {
        // A debugging aid must not end the node: a full disk would otherwise throw out of sending or processing.
        if (!g_capture_failed.exchange(true)) LogError("Message capture failed, capture switched off: %s\n", e.what());
    }
}

void WriteCapturedMessage(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data,
                          bool is_incoming)
{
    WriteCapturedMessageIn(g_args_manager.GetDataDirectory(/*network=*/true), addr, msg_type, data, is_incoming);
}

bool CaptureSwitchedOff() { return g_capture_failed; }
void ResetCaptureFailure() { g_capture_failed = false; }
