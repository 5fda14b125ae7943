// Descriptor text as clients give it to importdescriptors, deriveaddresses and the scan commands, checksum
// included. What parses prints text that parses to the same text, and expands at a few positions, the cached
// expansion giving the same scripts as the direct one.

#include <fuzz.h>
#include <fuzz_input.h>

#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <cassert>
#include <string>
#include <vector>

FUZZ_TARGET(descriptor_parse)
{
    fuzz::FuzzInput input{buffer};
    const bool require_checksum = input.Bool();
    const uint32_t extra_pos = input.Integral<uint32_t>();
    const std::string text = input.RestString();

    FlatSigningProvider keys;
    std::string error;
    const auto descriptors = ParseDescriptors(text, keys, error, require_checksum);
    if (descriptors.empty()) {
        assert(!error.empty());
        return;
    }
    for (const auto& desc : descriptors) {
        const std::string printed = desc->ToText();
        FlatSigningProvider reparsed_keys;
        std::string reparse_error;
        const auto reparsed = ParseDescriptors(printed, reparsed_keys, reparse_error, /*require_checksum=*/true);
        assert(reparsed.size() == 1);
        assert(reparsed.front()->ToText() == printed);
        std::string private_text;
        (void)desc->ToPrivateText(keys, private_text);
        (void)desc->OutputScriptSize();
        (void)desc->MaxSpendWeight(/*use_max_sig=*/true);

        for (const uint32_t pos : {0u, 1u, extra_pos}) {
            std::vector<CScript> scripts;
            FlatSigningProvider out;
            DescriptorCache cache;
            if (!desc->ExpandScripts(pos, keys, scripts, out, &cache)) continue;
            std::vector<CScript> cached_scripts;
            FlatSigningProvider cached_out;
            assert(desc->ExpandScriptsFromCache(pos, cache, cached_scripts, cached_out));
            assert(cached_scripts == scripts);
            FlatSigningProvider private_out;
            desc->ExpandPrivateKeys(pos, keys, private_out);
            for (const CScript& script : scripts) (void)InferDescriptorFromScript(script, out)->ToText();
            if (!desc->IsRange()) break;
        }
    }
}
