/*
 * Checks bilingual_str, a message kept as an untranslated and a translated text, and util::Result,
 * which holds either a payload or such a message. The message tests come first because the result
 * tests compare error texts as bilingual_str values. Half and CheckPositive supply results with an
 * int payload and with none, and their failures are read back through ResultErrorText. The last
 * test covers reading the value of a failed result, which must end the process.
 */
#include <util/result.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

util::Result<int> Half(int n)
{
    // Comparing with zero also catches negative odd numbers, since -3 % 2 is -1 in C++.
    if (n % 2 != 0) return util::ResultError{_("odd number")};
    return n / 2;
}

util::Result<void> CheckPositive(int n)
{
    // Zero fails too. The text is put together at run time, so it goes in as plain text rather
    // than as a translatable literal.
    if (n <= 0) return util::ResultError{bilingual_str::FromPlainText("not positive: " + std::to_string(n))};
    return {};
}

} // namespace

TEST(BilingualStr, LiteralWithoutHookHasEqualTexts)
{
    const bilingual_str msg = bilingual_str::FromLiteral(_("Disk space is low"));
    EXPECT_EQ(msg.untranslated, "Disk space is low");
    EXPECT_EQ(msg.translated, "Disk space is low");
    // The equal texts above hold only while no global hook is set.
    EXPECT_FALSE(g_translation_hook) << "this daemon ships no translations";
}

TEST(BilingualStr, HookTranslatesOnceAtConversion)
{
    int calls = 0;
    const TranslationHook hook = [&calls](const char* text) {
        ++calls;
        return std::string{"fr:"} + text;
    };
    // The literal is given the hook's address, so hook has to outlive the conversion below.
    const util::TranslatableLiteral literal{"Done", &hook};
    const bilingual_str msg = bilingual_str::FromLiteral(literal);
    EXPECT_EQ(msg.untranslated, "Done");
    EXPECT_EQ(msg.translated, "fr:Done");
    // A copy takes both finished texts. The count of 1 further down shows that neither copying nor
    // comparing calls the hook again.
    const bilingual_str copy = msg;
    EXPECT_EQ(copy, msg);
    EXPECT_EQ(calls, 1);
}

TEST(BilingualStr, NullOrEmptyHookConvertsAsUntranslated)
{
    const TranslationHook empty_hook;
    // No hook and a hook that wraps no function are separate cases, and both must fall back to the
    // literal.
    for (const TranslationHook* hook : {static_cast<const TranslationHook*>(nullptr), &empty_hook}) {
        const bilingual_str msg = bilingual_str::FromLiteral(util::TranslatableLiteral{"x", hook});
        EXPECT_EQ(msg.translated, "x");
        EXPECT_EQ(msg.untranslated, "x");
    }
}

TEST(BilingualStr, MovedFromMessageIsEmpty)
{
    // The standard leaves a moved-from std::string unspecified, so emptiness is a promise of
    // bilingual_str that has to be tested.
    bilingual_str a{"long enough to live on the heap, not inline", "and its translation, also long"};
    bilingual_str b{std::move(a)};
    EXPECT_TRUE(a.untranslated.empty());
    EXPECT_TRUE(a.translated.empty());
    EXPECT_EQ(b.untranslated, "long enough to live on the heap, not inline");
    bilingual_str c{"x", "y"};
    c = std::move(b);
    EXPECT_TRUE(b.untranslated.empty() && b.translated.empty());
    EXPECT_EQ(c.translated, "and its translation, also long");
}

TEST(BilingualStr, JoiningKeepsThePartsApart)
{
    bilingual_str msg = bilingual_str{"a", "A"} + bilingual_str{"b", "B"};
    // A plain string has no translation, so it is added to both texts.
    msg += std::string{"!"};
    EXPECT_EQ(msg.untranslated, "ab!");
    EXPECT_EQ(msg.translated, "AB!");
}

TEST(Result, HoldsValueOrMessage)
{
    const util::Result<int> ok = Half(8);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value(), 4);
    EXPECT_EQ(*ok, 4);
    // Asking a successful result for its error gives an empty message instead of failing.
    EXPECT_EQ(util::ResultErrorText(ok), bilingual_str{});

    const util::Result<int> bad = Half(7);
    EXPECT_FALSE(bad.has_value());
    const bilingual_str text = util::ResultErrorText(bad);
    EXPECT_EQ(text.untranslated, "odd number");
    EXPECT_EQ(text.translated, "odd number");
    // Reading the text copies it: the result still holds its message.
    EXPECT_EQ(util::ResultErrorText(bad), text);
}

TEST(Result, VoidPayload)
{
    const util::Result<void> ok = CheckPositive(1);
    EXPECT_TRUE(ok.has_value());
    EXPECT_TRUE(util::ResultErrorText(ok).untranslated.empty());
    EXPECT_TRUE(util::ResultErrorText(ok).translated.empty());
    const util::Result<void> bad = CheckPositive(-2);
    EXPECT_FALSE(bad);
    EXPECT_EQ(util::ResultErrorText(bad).untranslated, "not positive: -2");
}

TEST(Result, MoveOnlyPayload)
{
    util::Result<std::unique_ptr<int>> owned{std::make_unique<int>(5)};
    ASSERT_TRUE(owned);
    // A unique_ptr can't be copied, so value() has to be called on an rvalue to move the pointer
    // out.
    std::unique_ptr<int> taken = std::move(owned).value();
    EXPECT_EQ(*taken, 5);
}

TEST(ResultDeathTest, ValueOfFailedResultStopsTheProcess)
{
    const util::Result<int> bad = Half(3);
    // The statement runs in a child process, so the test itself survives. The pattern is a regular
    // expression, hence the escaped parentheses.
    EXPECT_DEATH((void)bad.value(), "has_value\\(\\)");
}
