/*
 * Defines the relay settings with their start-up defaults; the script reuse conflict starts
 * switched off.
 */
#include <policy/settings.h>

uint32_t g_max_script_size{DEFAULT_MAX_SCRIPT_SIZE};
uint32_t g_datacarrier_cost_weight{DEFAULT_DATACARRIER_COST_WEIGHT};
uint32_t g_bytes_per_sigop{DEFAULT_BYTES_PER_SIGOP};
uint32_t g_bytes_per_sigop_strict{DEFAULT_BYTES_PER_SIGOP_STRICT};
uint32_t g_spk_reuse_conflict{0};
