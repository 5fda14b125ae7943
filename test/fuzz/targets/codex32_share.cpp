// Codex32 share texts as people type them. Every text gives a share or one error of the table; a valid share writes
// back as the same text in lower case, its accessors hold, and rebuilding the share from itself at its own index
// gives it back when its threshold allows a set of one.

#include <fuzz.h>

#include <codex32.h>
#include <fuzz_input.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>
#include <vector>

FUZZ_TARGET(codex32_share)
{
    const std::string text = fuzz::AsString(buffer);
    const Codex32Share share = Codex32ParseShare(text);
    assert(!Codex32ErrorText(share.Error()).empty());
    if (!share.IsValid()) return;

    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    assert(share.ToText() == lower);
    const size_t symbols = share.Symbols().size();
    assert(share.Payload().size() == (5 * (symbols - 6)) / 8);
    assert(share.IdText().size() == 4);
    const unsigned int k = share.Threshold();
    assert(k == 0 || (k >= 2 && k <= 9));
    assert(k != 0 || share.ShareIndex() == 's');

    const Codex32Share again = Codex32RecoverSecret({share}, share.ShareIndex());
    if (k == 0) {
        assert(again.IsValid() && again.Symbols() == share.Symbols());
    } else {
        assert(again.Error() == Codex32Error::TOO_FEW_SHARES);
    }
    const Codex32Share twice = Codex32RecoverSecret({share, share}, 's');
    assert(twice.Error() == Codex32Error::DUPLICATE_SHARE || (k > 2 && twice.Error() == Codex32Error::TOO_FEW_SHARES));
}
