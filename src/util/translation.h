#ifndef ORRINDEL_UTIL_TRANSLATION_H
#define ORRINDEL_UTIL_TRANSLATION_H

#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

/** Maps the text of a marked literal to its translation. May hold no function. */
using TranslationHook = std::function<std::string(const char*)>;

/**
 * The process-wide translation hook. This daemon ships no translations: it is constructed empty
 * during static initialisation and is const, so it can be read from any thread without a lock.
 */
extern const TranslationHook g_translation_hook;

namespace util {

/**
 * What a marked message literal yields at its call site: the literal and the hook that
 * translates it. Two words; `text` is never null and points to a constant of the caller,
 * `hook` may be null (no translation).
 */
struct TranslatableLiteral {
    const char* text;
    const TranslationHook* hook;

    /** The hook's text for the literal when a hook function is set, else the literal itself. */
    std::string Translated() const;
};

/** Writes the translated text as one formatted insertion (width, fill and alignment apply). */
std::ostream& operator<<(std::ostream& os, const TranslatableLiteral& literal);

} // namespace util

/** Marks a user-facing literal for translation through g_translation_hook. */
consteval util::TranslatableLiteral _(const char* text) { return util::TranslatableLiteral{text, &g_translation_hook}; }

/**
 * A user-facing message as written in the source and as shown to the user. A plain value that
 * owns both texts; a moved-from message has two empty texts.
 */
struct bilingual_str {
    std::string untranslated;
    std::string translated;

    bilingual_str() = default;
    bilingual_str(std::string untranslated_text, std::string translated_text)
        : untranslated{std::move(untranslated_text)}, translated{std::move(translated_text)} {}
    bilingual_str(const bilingual_str&) = default;
    bilingual_str& operator=(const bilingual_str&) = default;
    bilingual_str(bilingual_str&& other) noexcept;
    bilingual_str& operator=(bilingual_str&& other) noexcept;

    /** Converts a marked literal, translating it once, now. */
    static bilingual_str FromLiteral(const util::TranslatableLiteral& literal);
    /** Both texts are copies of already formatted run-time text; nothing is translated. */
    static bilingual_str FromPlainText(const std::string& text);

    bool empty() const { return untranslated.empty(); }
    void clear();

    /** Appends another message part by part. */
    bilingual_str& operator+=(const bilingual_str& rhs);
    /** Appends untranslated text to both parts. */
    bilingual_str& operator+=(const std::string& rhs);
};

bilingual_str operator+(bilingual_str lhs, const bilingual_str& rhs);

inline bool operator==(const bilingual_str& a, const bilingual_str& b)
{
    return a.untranslated == b.untranslated && a.translated == b.translated;
}

#endif // ORRINDEL_UTIL_TRANSLATION_H
