#include <script/script.h>

#include <crypto/hex_base.h>

std::string CScriptWitness::ToString() const
{
    std::string ret = "CScriptWitness(";
    for (size_t i = 0; i < stack.size(); ++i) {
        if (i) ret += ", ";
        ret += EncodeHex(stack[i]);
    }
    return ret + ")";
}
