// The coin statistics index: its defaults, as the option table shows them.

#ifndef ORRINDEL_INDEX_COINSTATSINDEX_H
#define ORRINDEL_INDEX_COINSTATSINDEX_H

inline constexpr bool DEFAULT_COINSTATSINDEX{false};

#endif // ORRINDEL_INDEX_COINSTATSINDEX_H
