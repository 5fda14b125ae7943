// Transaction reconciliation: its defaults, as the option table shows them.

#ifndef ORRINDEL_NODE_TXRECONCILIATION_H
#define ORRINDEL_NODE_TXRECONCILIATION_H

inline constexpr bool DEFAULT_TXRECONCILIATION_ENABLE{false};

#endif // ORRINDEL_NODE_TXRECONCILIATION_H
