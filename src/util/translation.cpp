/*
 * Keeps a user-facing message as a pair: the source text and the text shown to the user. A marked
 * literal is translated through its hook when it is converted or streamed, and without a usable
 * hook the literal stands in. Appending changes both halves in step.
 */
#include <util/translation.h>

#include <ostream>
#include <utility>

// Defined here, beside its declaration, so that every layer and test links against one empty
// hook; nothing in this daemon installs a translation.
const TranslationHook g_translation_hook{};

namespace util {

std::string TranslatableLiteral::Translated() const
{
    // The pointer may be null, and a non-null one may refer to an empty std::function, whose call
    // throws std::bad_function_call.
    if (hook != nullptr && *hook) return (*hook)(text);
    return std::string{text};
}

std::ostream& operator<<(std::ostream& os, const TranslatableLiteral& literal)
{
    return os << literal.Translated();
}

} // namespace util

bilingual_str::bilingual_str(bilingual_str&& other) noexcept
    : untranslated{std::move(other.untranslated)}, translated{std::move(other.translated)}
{
    // A moved-from std::string has an unspecified value, so the clear makes it empty.
    other.clear();
}

bilingual_str& bilingual_str::operator=(bilingual_str&& other) noexcept
{
    // Without this test a self-move would end in clear() and lose both texts.
    if (this != &other) {
        untranslated = std::move(other.untranslated);
        translated = std::move(other.translated);
        other.clear();
    }
    return *this;
}

bilingual_str bilingual_str::FromLiteral(const util::TranslatableLiteral& literal)
{
    std::string original{literal.text};
    return bilingual_str{std::move(original), literal.Translated()};
}

bilingual_str bilingual_str::FromPlainText(const std::string& text)
{
    return bilingual_str{text, text};
}

void bilingual_str::clear()
{
    untranslated.clear();
    translated.clear();
}

bilingual_str& bilingual_str::operator+=(const bilingual_str& rhs)
{
    untranslated += rhs.untranslated;
    translated += rhs.translated;
    return *this;
}

bilingual_str& bilingual_str::operator+=(const std::string& rhs)
{
    untranslated += rhs;
    translated += rhs;
    return *this;
}

bilingual_str operator+(bilingual_str lhs, const bilingual_str& rhs)
{
    lhs += rhs;
    return lhs;
}
