// Codex32 share texts as people type them, one or several separated by spaces. Every text gives a share or one error
// of the table; a valid share writes back as the same text in lower case, its accessors hold, and rebuilding the
// share from itself at its own index gives it back when its threshold allows a set of one. The valid shares of an
// input are combined as a person recovering a seed would: a set that fits together rebuilds a share at any index
// that writes and reads back as itself, gives each of its own shares back at that share's index, and rebuilds the
// same secret when one of its shares is replaced by a share it derived.

#include <fuzz.h>

#include <codex32.h>
#include <fuzz_input.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

/** Shares of one input at most: a set of 31 indices is the largest, a few more reach the duplicate checks. */
constexpr size_t CODEX32_MAX_TEXTS{34};
constexpr std::string_view CODEX32_CHARSET{"qpzry9x8gf2tvdw0s3jn54khce6mua7l"};

std::string LowerText(std::string_view text)
{
    std::string lower{text};
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

/** The single-share properties; the share when it is valid. */
void CheckOneShare(std::string_view text, std::vector<Codex32Share>& valid)
{
    const Codex32Share share = Codex32ParseShare(text);
    assert(!Codex32ErrorText(share.Error()).empty());
    if (!share.IsValid()) return;

    assert(share.ToText() == LowerText(text));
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
    valid.push_back(share);
}

/** A rebuilt share of a fitting set: the set's threshold, ID and length, the index asked for, and a text that
 *  reads back as the same share. */
void CheckRebuilt(const Codex32Share& rebuilt, const Codex32Share& first, char index)
{
    assert(rebuilt.IsValid());
    assert(rebuilt.Threshold() == first.Threshold());
    assert(rebuilt.IdText() == first.IdText());
    assert(rebuilt.Symbols().size() == first.Symbols().size());
    assert(rebuilt.ShareIndex() == index);
    const Codex32Share read = Codex32ParseShare(rebuilt.ToText());
    assert(read.IsValid() && read.Symbols() == rebuilt.Symbols());
}

void CheckCombination(const std::vector<Codex32Share>& shares)
{
    const Codex32Share secret = Codex32RecoverSecret(shares, 's');
    if (!secret.IsValid()) {
        assert(secret.Error() == Codex32Error::TOO_FEW_SHARES || secret.Error() == Codex32Error::MISMATCH_K ||
               secret.Error() == Codex32Error::MISMATCH_ID || secret.Error() == Codex32Error::MISMATCH_LENGTH ||
               secret.Error() == Codex32Error::DUPLICATE_SHARE);
        return;
    }
    const Codex32Share& first = shares.front();
    // A lone share of threshold 0 is the secret itself; only sets of two or more interpolate.
    if (shares.size() < 2) return;
    CheckRebuilt(secret, first, 's');

    std::string held;
    for (const Codex32Share& share : shares) {
        held += share.ShareIndex();
        const Codex32Share own = Codex32RecoverSecret(shares, share.ShareIndex());
        assert(own.IsValid() && own.Symbols() == share.Symbols());
    }
    // A share at an index the set lacks lies on the same polynomial: in place of any one share it rebuilds the
    // same secret.
    const auto fresh = std::find_if(CODEX32_CHARSET.begin(), CODEX32_CHARSET.end(),
                                    [&](char c) { return c != 's' && held.find(c) == std::string::npos; });
    if (fresh == CODEX32_CHARSET.end()) return;
    const Codex32Share derived = Codex32RecoverSecret(shares, *fresh);
    CheckRebuilt(derived, first, *fresh);
    for (size_t i = 0; i < shares.size(); ++i) {
        std::vector<Codex32Share> replaced = shares;
        replaced[i] = derived;
        const Codex32Share same = Codex32RecoverSecret(replaced, 's');
        assert(same.IsValid() && same.Symbols() == secret.Symbols());
    }
    assert(Codex32RecoverSecret(shares, 'b').Error() == Codex32Error::INVALID_SHARE_IDX);
}

} // namespace

FUZZ_TARGET(codex32_share)
{
    const std::string text = fuzz::AsString(buffer);
    std::vector<Codex32Share> valid;
    size_t start = 0;
    for (size_t texts = 0; texts < CODEX32_MAX_TEXTS && start <= text.size(); ++texts) {
        const size_t end = std::min(text.find(' ', start), text.size());
        CheckOneShare(std::string_view{text}.substr(start, end - start), valid);
        start = end + 1;
    }
    if (!valid.empty()) CheckCombination(valid);
}
