// Miniscript decoded from script bytes, as the descriptor inference meets them in P2WSH and tapscript outputs. A
// script that decodes re-encodes to exactly its bytes, and the analyses of the tree stay within their types.

#include <fuzz.h>
#include <fuzz_input.h>

#include <pubkey.h>
#include <script/miniscript.h>
#include <script/script.h>

#include <cassert>
#include <optional>
#include <vector>

namespace {
using miniscript::MiniscriptScriptContext;

using MiniscriptFuzzKey = std::vector<unsigned char>;

/** Keys are their own bytes: a pushed key (33 bytes in P2WSH, 32 in tapscript) or the 20 bytes of a key hash. */
struct MiniscriptFuzzContext {
    using Key = MiniscriptFuzzKey;
    MiniscriptScriptContext script_ctx;

    MiniscriptScriptContext ScriptContextOf() const { return script_ctx; }
    template <typename I>
    std::optional<Key> KeyFromPushBytes(I first, I last) const
    {
        const Key key(first, last);
        if (script_ctx == MiniscriptScriptContext::TAPSCRIPT) {
            if (key.size() != 32) return std::nullopt;
        } else if (key.size() != 33 || (key[0] != 2 && key[0] != 3)) {
            return std::nullopt;
        }
        return key;
    }
    template <typename I>
    std::optional<Key> KeyFromHashBytes(I first, I last) const
    {
        if (last - first != 20) return std::nullopt;
        return Key(first, last);
    }
    bool KeyCompare(const Key& a, const Key& b) const { return a < b; }
};

} // namespace

FUZZ_TARGET(miniscript_script)
{
    fuzz::FuzzInput input{buffer};
    const MiniscriptFuzzContext ctx{input.Bool() ? miniscript::MiniscriptScriptContext::TAPSCRIPT
                                                 : miniscript::MiniscriptScriptContext::P2WSH};
    const CScript script{input.Rest()};
    const auto node = miniscript::MiniscriptFromScript(script, ctx);
    if (!node) return;
    const auto key_bytes = [](const MiniscriptFuzzKey& key) { return key; };
    const auto key_hash = [](const MiniscriptFuzzKey& key) {
        if (key.size() == 20) return key;
        const uint160 hash = Hash160(key);
        return MiniscriptFuzzKey(hash.begin(), hash.end());
    };
    assert(node->ToScript(key_bytes, key_hash) == script);
    assert(node->IsValidTopLevel());
    (void)node->IsSane();
    (void)node->GetStackSize();
    (void)node->WithinLimits();
}
