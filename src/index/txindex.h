// The transaction index: its defaults, as the option table shows them.

#ifndef ORRINDEL_INDEX_TXINDEX_H
#define ORRINDEL_INDEX_TXINDEX_H

inline constexpr bool DEFAULT_TXINDEX{false};

#endif // ORRINDEL_INDEX_TXINDEX_H
