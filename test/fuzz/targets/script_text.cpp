// Script text as clients give it (ParseScriptText) and the asm and raw text forms of any script bytes. Raw text
// reads back into exactly the bytes; parsed text re-parses from its raw form.

#include <fuzz.h>
#include <fuzz_input.h>

#include <core_io.h>
#include <script/script.h>

#include <cassert>
#include <stdexcept>
#include <string>

FUZZ_TARGET(script_text)
{
    try {
        const CScript parsed = ParseScriptText(fuzz::AsString(buffer));
        assert(ParseScriptText(ScriptToRawText(parsed)) == parsed);
        (void)ScriptToAsm(parsed, /*attempt_sighash_decode=*/true);
    } catch (const std::runtime_error&) {
    }

    const CScript script{buffer};
    (void)ScriptToAsm(script, /*attempt_sighash_decode=*/false);
    (void)ScriptToAsm(script, /*attempt_sighash_decode=*/true);
    assert(ParseScriptText(ScriptToRawText(script)) == script);
}
