#ifndef ORRINDEL_COMPRESSOR_H
#define ORRINDEL_COMPRESSOR_H

#include <consensus/amount.h>
#include <prevector.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>

#include <cstddef>
#include <cstdint>
#include <span>

/** A special-kind script in its stored form: the kind byte and a 20- or 32-byte payload. */
using CompressedScript = prevector<33, uint8_t>;

/** The amount's stored number: trailing decimal zeros (up to 9) folded into a small value; 0 stays 0. */
uint64_t PackAmount(uint64_t n);
/** The inverse of PackAmount. */
uint64_t UnpackAmount(uint64_t x);

/** True, with the kind byte and payload in out, when the script has one of the six special shapes. A 65-byte key
 *  script qualifies only when its key is a point on the curve. */
bool PackScript(const CScript& script, CompressedScript& out);
/** Payload length of a special kind: 20 for kinds 0 and 1, 32 for kinds 2 to 5, 0 otherwise. */
unsigned int SpecialScriptSize(unsigned int kind);
/** Rebuilds the script of a special kind from its payload; false (script unchanged) when the payload of kind 4 or 5
 *  is not the X coordinate of a curve point. */
bool UnpackScript(CScript& script, unsigned int kind, std::span<const uint8_t> payload);

/** Scripts larger than this never reach the coins set; a stored one reads back as a lone OP_RETURN. */
inline constexpr unsigned int MAX_STORED_SCRIPT_SIZE{10000};

/** The stored script: a special kind and its payload, or VarInt(length + 6) and the bytes. */
struct ScriptCompression {
    static constexpr unsigned int NUM_SPECIAL_SCRIPTS{6};

    template <typename Stream>
    void Ser(Stream& s, const CScript& script)
    {
        CompressedScript compressed;
        if (PackScript(script, compressed)) {
            s.write(std::as_bytes(std::span{compressed.data(), compressed.size()}));
            return;
        }
        WriteVarInt<VarIntMode::DEFAULT>(s, uint32_t(script.size() + NUM_SPECIAL_SCRIPTS));
        s.write(std::as_bytes(std::span{script.data(), script.size()}));
    }

    /** Throws the stream failure when input runs out, and for a special kind whose key is not on the curve: an
     *  empty script in its place would turn a spendable coin into one nobody can spend. */
    template <typename Stream>
    void Unser(Stream& s, CScript& script)
    {
        const unsigned int n{ReadVarInt<VarIntMode::DEFAULT, uint32_t>(s)};
        if (n < NUM_SPECIAL_SCRIPTS) {
            std::array<uint8_t, 32> payload;
            const std::span<uint8_t> bytes{payload.data(), SpecialScriptSize(n)};
            s.read(std::as_writable_bytes(bytes));
            if (!UnpackScript(script, n, bytes)) ThrowSerializeError("ScriptCompression: public key is not on the curve");
            return;
        }
        const unsigned int size{n - NUM_SPECIAL_SCRIPTS};
        if (size > MAX_STORED_SCRIPT_SIZE) {
            // Such a script is unspendable anyway; store-side it only exists in old records.
            script = CScript{};
            script.push_back(0x6a);
            s.ignore(size);
            return;
        }
        script.resize(size);
        s.read(std::as_writable_bytes(std::span{script.data(), script.size()}));
    }
};

struct AmountCompression {
    template <typename Stream>
    void Ser(Stream& s, CAmount amount)
    {
        WriteVarInt<VarIntMode::DEFAULT>(s, PackAmount(uint64_t(amount)));
    }
    template <typename Stream>
    void Unser(Stream& s, CAmount& amount)
    {
        amount = CAmount(UnpackAmount(ReadVarInt<VarIntMode::DEFAULT, uint64_t>(s)));
    }
};

/** An output in stored form: the packed amount, then the stored script. */
struct TxOutCompression {
    FORMATTER_METHODS(CTxOut, obj)
    {
        READWRITE(Using<AmountCompression>(obj.nValue), Using<ScriptCompression>(obj.scriptPubKey));
    }
};

#endif // ORRINDEL_COMPRESSOR_H
