// Message capture ("-capturemessages"): every P2P message the node sends and every message it processes is
// appended to per-peer files under "message_capture" in the network's data directory, for debugging.

#ifndef ORRINDEL_NET_CAPTURE_H
#define ORRINDEL_NET_CAPTURE_H

#include <protocol.h>
#include <util/fs.h>

#include <functional>
#include <span>
#include <string>

/** Called with (peer address, message type, payload, incoming) for every captured message; any thread. */
using CaptureMessageFunction =
    std::function<void(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data, bool is_incoming)>;

/** The process-wide capture hook: WriteCapturedMessage; tests may replace it before any network thread runs. */
extern CaptureMessageFunction CaptureMessageHook;

/**
 * Appends one record (time in microseconds, the type padded to 12 bytes, the payload length, the payload) to
 * "msgs_recv.dat" or "msgs_sent.dat" in the peer's directory under the network data directory of the global
 * argument manager. A failure to write (a full disk, a read-only directory) is logged once as an error and
 * switches capture off for the rest of the process; it never reaches the caller, so the message itself is still
 * sent or processed.
 */
void WriteCapturedMessage(const CAddress& addr, const std::string& msg_type, std::span<const unsigned char> data,
                          bool is_incoming);

/** As WriteCapturedMessage, under the given network data directory. */
void WriteCapturedMessageIn(const fs::path& net_dir, const CAddress& addr, const std::string& msg_type,
                            std::span<const unsigned char> data, bool is_incoming);

/** Capture was switched off after a failure. */
bool CaptureSwitchedOff();
/** Switches capture back on (tests). */
void ResetCaptureFailure();

#endif // ORRINDEL_NET_CAPTURE_H
