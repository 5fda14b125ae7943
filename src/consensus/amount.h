#ifndef ORRINDEL_CONSENSUS_AMOUNT_H
#define ORRINDEL_CONSENSUS_AMOUNT_H

#include <cstdint>

/** An amount in the smallest currency unit. */
using CAmount = int64_t;

/** Units in one coin. */
static constexpr CAmount COIN = 100000000;

/** No amount larger than this (21 million coins) is valid. Consensus-critical. */
static constexpr CAmount MAX_MONEY = 21000000 * COIN;
/** The same bound under the name the transaction rules use. */
static constexpr CAmount MAX_AMOUNT = MAX_MONEY;

/** True for 0 <= value <= MAX_MONEY. */
constexpr bool MoneyRange(const CAmount& value) { return value >= 0 && value <= MAX_MONEY; }

#endif // ORRINDEL_CONSENSUS_AMOUNT_H
