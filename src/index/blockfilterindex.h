// The block filter index: its defaults, as the option table shows them.

#ifndef ORRINDEL_INDEX_BLOCKFILTERINDEX_H
#define ORRINDEL_INDEX_BLOCKFILTERINDEX_H

/** "-blockfilterindex" without a value: no filter index. */
inline constexpr const char* DEFAULT_BLOCKFILTERINDEX{"0"};

#endif // ORRINDEL_INDEX_BLOCKFILTERINDEX_H
