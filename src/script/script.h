#ifndef ORRINDEL_SCRIPT_SCRIPT_H
#define ORRINDEL_SCRIPT_SCRIPT_H

#include <prevector.h>
#include <serialize.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

/** Scripts of up to this many bytes are held without a heap allocation (most output scripts fit). */
inline constexpr unsigned int SCRIPT_INLINE_BYTES = 36;

using CScriptBase = prevector<SCRIPT_INLINE_BYTES, uint8_t>;

/**
 * The byte string of a script: locking scripts of outputs, unlocking scripts of inputs. A plain value; on the wire
 * it is a CompactSize length followed by the bytes. Const methods may be called concurrently.
 */
class CScript : public CScriptBase
{
public:
    CScript() = default;
    CScript(const_iterator first, const_iterator last) : CScriptBase(first, last) {}
    explicit CScript(std::span<const uint8_t> bytes) : CScriptBase(bytes.begin(), bytes.end()) {}

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        ::Serialize(s, static_cast<const CScriptBase&>(*this));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        ::Unserialize(s, static_cast<CScriptBase&>(*this));
    }
};

/** The witness of one input: a stack of byte strings, element 0 at the bottom. Empty means no witness. */
struct CScriptWitness {
    std::vector<std::vector<unsigned char>> stack;

    bool IsNull() const { return stack.empty(); }
    void SetNull()
    {
        stack.clear();
        stack.shrink_to_fit();
    }

    /** "CScriptWitness(" + the hex of each element, joined by ", ", + ")". */
    std::string ToString() const;
};

#endif // ORRINDEL_SCRIPT_SCRIPT_H
