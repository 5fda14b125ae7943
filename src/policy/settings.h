// Process-wide relay policy settings. The node writes them once during start-up, before any transaction is
// checked; afterwards they are only read, from any thread, without a lock.

#ifndef ORRINDEL_POLICY_SETTINGS_H
#define ORRINDEL_POLICY_SETTINGS_H

#include <cstdint>

/** Default of "-maxscriptsize". */
inline constexpr uint32_t DEFAULT_MAX_SCRIPT_SIZE = 1650;
/** Default of "-datacarriercost" in weight units per data byte (1 virtual byte). */
inline constexpr uint32_t DEFAULT_DATACARRIER_COST_WEIGHT = 4;
/** Default of "-bytespersigop". */
inline constexpr uint32_t DEFAULT_BYTES_PER_SIGOP = 20;
/** Default of "-bytespersigopstrict". */
inline constexpr uint32_t DEFAULT_BYTES_PER_SIGOP_STRICT = 20;

/** Largest standard output script, spent output script, redeem script and witness stack, in bytes. */
extern uint32_t g_max_script_size;
/** Weight units charged per data-carrier byte. */
extern uint32_t g_datacarrier_cost_weight;
/** Virtual bytes one signature operation is charged in the virtual size. */
extern uint32_t g_bytes_per_sigop;
/** Least virtual bytes per signature operation a relayed transaction must have; 0 switches the rule off. */
extern uint32_t g_bytes_per_sigop_strict;
/** Non-zero: a transaction reusing an output script already paid or spent in the pool conflicts with it. */
extern uint32_t g_spk_reuse_conflict;

/** The historical Plaxt policy defaults are off ("-plaxtpolicy"). */
inline constexpr bool DEFAULT_PLAXT_POLICY = false;

#endif // ORRINDEL_POLICY_SETTINGS_H
