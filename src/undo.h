// What connecting a block spent, kept so that the block can be disconnected again.

#ifndef ORRINDEL_UNDO_H
#define ORRINDEL_UNDO_H

#include <coins.h>
#include <compressor.h>
#include <serialize.h>

#include <cstdint>
#include <vector>

/**
 * One spent coin in undo form: VarInt(height * 2 + coinbase); for a height above 0 a VarInt 0 that older
 * writers put there (read and ignored, whatever its value); then the output in stored form (compact amount and
 * compact script). The coin must be unspent when written.
 */
struct TxInUndoFormatter {
    template <typename Stream>
    void Ser(Stream& s, const Coin& coin)
    {
        const uint32_t code{uint32_t(coin.nHeight) * 2 + uint32_t(coin.fCoinBase)};
        ::Serialize(s, VARINT(code));
        if (coin.nHeight > 0) {
            const uint32_t unused{0};
            ::Serialize(s, VARINT(unused));
        }
        ::Serialize(s, Using<TxOutCompression>(coin.out));
    }

    template <typename Stream>
    void Unser(Stream& s, Coin& coin)
    {
        uint32_t code{0};
        ::Unserialize(s, VARINT(code));
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        if (coin.nHeight > 0) {
            uint32_t unused{0};
            ::Unserialize(s, VARINT(unused));
        }
        ::Unserialize(s, Using<TxOutCompression>(coin.out));
    }
};

/** The coins one transaction spent, in input order. Plain value. */
class CTxUndo
{
public:
    std::vector<Coin> vprevout;

    SERIALIZE_METHODS(CTxUndo, obj) { READWRITE(Using<VectorFormatter<TxInUndoFormatter>>(obj.vprevout)); }

    friend bool operator==(const CTxUndo&, const CTxUndo&) = default;
};

/** The undo data of one block: one entry per transaction but the coinbase, in block order. Plain value. */
class CBlockUndo
{
public:
    std::vector<CTxUndo> vtxundo;

    SERIALIZE_METHODS(CBlockUndo, obj) { READWRITE(obj.vtxundo); }

    friend bool operator==(const CBlockUndo&, const CBlockUndo&) = default;
};

#endif // ORRINDEL_UNDO_H
