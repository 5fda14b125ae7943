// ZeroMQ notifiers: their defaults, as the option table shows them.

#ifndef ORRINDEL_ZMQ_ZMQABSTRACTNOTIFIER_H
#define ORRINDEL_ZMQ_ZMQABSTRACTNOTIFIER_H

/** Outbound messages queued per publisher before ZeroMQ drops ("-zmqpub*hwm"). */
inline constexpr int DEFAULT_ZMQ_SNDHWM{1000};

#endif // ORRINDEL_ZMQ_ZMQABSTRACTNOTIFIER_H
