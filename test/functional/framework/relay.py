"""How long a test waits for a transaction that daemons relay: a bound built from the daemon's own relay timers.

A hop of a transaction from one daemon to the next costs the sender's announcement trickle and, at the receiver, the
delay before it asks for the transaction. The trickle is random: each peer's next announcement comes after an
exponential delay whose mean is 2 s for a peer the sender dialled and 5 s for peers that dialled it. The receiver
asks a peer that dialled it (not one it chose) 2 s after the announcement, and one it dialled at once. Every
announcer here relays by wtxid and has few requests in flight, so no other request delay applies.

An exponential delay has no upper end; a bound at mean x ln(1 / miss) lets one hop in `1 / miss` outlast it. What a
loaded two-core machine running the sanitizer build adds (the message handler's and the send loop's turns, the
test's own polling) comes on top as a fixed allowance."""

import math

# The sender's mean announcement interval, in seconds, by who dialled whom.
ANNOUNCE_MEAN_TO_DIALLED = 2.0
ANNOUNCE_MEAN_TO_DIALLER = 5.0
# The receiver's delay before it asks a peer that dialled it, in seconds.
REQUEST_DELAY_FROM_DIALLER = 2.0
# One hop in this many may outlast its bound.
MISS_ONE_IN = 1_000_000
# Seconds a loaded machine may add to one hop beyond the timers.
LOADED_MACHINE_ALLOWANCE = 10.0

# A hop's kind: the sender dialled the receiver, or the receiver dialled the sender.
SENDER_DIALLED = "sender dialled"
RECEIVER_DIALLED = "receiver dialled"

_HOPS = {
    SENDER_DIALLED: (ANNOUNCE_MEAN_TO_DIALLED, REQUEST_DELAY_FROM_DIALLER),
    RECEIVER_DIALLED: (ANNOUNCE_MEAN_TO_DIALLER, 0.0),
}


def tx_relay_within(*hops):
    """Seconds to wait for a transaction, in the first daemon's mempool now, to reach the last one over hops (each
    SENDER_DIALLED or RECEIVER_DIALLED, in order): per hop the trickle's bound, the request delay and the loaded
    machine's allowance."""
    if not hops:
        raise ValueError("no hop")
    total = 0.0
    for hop in hops:
        mean, request_delay = _HOPS[hop]
        total += mean * math.log(MISS_ONE_IN) + request_delay + LOADED_MACHINE_ALLOWANCE
    return total
