#include <clientversion.h>

#include <textformat.h>
#include <util/translation.h>

namespace {

// "v", the version number, a dot, the lower-case product name and the release date stamp.
const std::string g_full_version{"v29.6.1.orrindel20261104"};

// The angle brackets belong to the values and appear in the printed text.
constexpr char CLIENTVERSION_WEBSITE[] = "<https://orrindel.org>";
constexpr char CLIENTVERSION_SOURCE[] = "<https://github.com/orrindel/orrindel>";
constexpr char CLIENTVERSION_LICENCE_FILE[] = "COPYING";
constexpr char CLIENTVERSION_LICENCE_URL[] = "<https://opensource.org/licenses/MIT>";
constexpr int CLIENTVERSION_FIRST_COPYRIGHT_YEAR = 2009;
constexpr int CLIENTVERSION_LAST_COPYRIGHT_YEAR = 2026;
// The client's own developers are always credited; a holder line that already names them (as a
// translation may) needs no second line.
constexpr char CLIENTVERSION_HOLDER_MARKER[] = "Tavik developers";
constexpr char CLIENTVERSION_SECOND_HOLDER[] = "The Tavik developers";

} // namespace

// The extern declaration in the header gives this external linkage; a namespace-scope const would
// otherwise be private to this file.
const std::string g_client_name{"Tavik"};

// The text is a literal, not derived from NODE_VERSION_NUMBER, so a release has to change both. It
// is built during static initialisation, so static initialisers in other source files cannot count
// on it.
std::string FullVersionString()
{
    return g_full_version;
}

std::string FormatUserAgent(const std::string& name, int version, const std::vector<std::string>& comments)
{
    // Stays empty without comments, so no bare "()" appears: the result is then "/name:29.6.1/".
    std::string comment_part;
    if (!comments.empty()) {
        comment_part = "(";
        for (size_t i = 0; i < comments.size(); ++i) {
            if (i > 0) comment_part += "; ";
            comment_part += comments[i];
        }
        comment_part += ")";
    }
    // For 290601: 290601 / 10000 = 29, 2906 % 100 = 6 and 290601 % 100 = 1, giving "29.6.1". Minor
    // and build have two decimal digits each, so a value of 100 would carry into the next part.
    const std::string version_part{
        textformat::format("%d.%d.%d", version / 10000, (version / 100) % 100, version % 100)};
    return textformat::format("/%s:%s%s/", name, version_part, comment_part);
}

std::string HolderLines(const std::string& prefix)
{
    const std::string holder{textformat::FormatBilingual(_("The %s developers"), PACKAGE_NAME).translated};
    std::string lines{prefix + holder};
    // The search runs on the translated text, so the number of lines can depend on the language.
    // Untranslated, with the present PACKAGE_NAME, the marker is absent and two lines result.
    if (holder.find(CLIENTVERSION_HOLDER_MARKER) == std::string::npos) {
        lines += "\n" + prefix + CLIENTVERSION_SECOND_HOLDER;
    }
    return lines;
}

std::string LicenceText()
{
    const std::string copyright_prefix{
        textformat::FormatBilingual(_("Copyright (C) %i-%i"), CLIENTVERSION_FIRST_COPYRIGHT_YEAR,
                                    CLIENTVERSION_LAST_COPYRIGHT_YEAR)
            .translated +
        " "};
    std::string text;
    text += textformat::FormatBilingual(_("Please contribute if you find %s useful. Visit %s for further information "
                                          "about the software."),
                                        PACKAGE_NAME, CLIENTVERSION_WEBSITE)
                .translated +
            "\n";
    text += textformat::FormatBilingual(_("The source code is available from %s."), CLIENTVERSION_SOURCE).translated +
            "\n";
    text += _("This is experimental software.").Translated() + "\n";
    text += textformat::FormatBilingual(_("Distributed under the MIT software license, see the accompanying file %s "
                                          "or %s"),
                                        CLIENTVERSION_LICENCE_FILE, CLIENTVERSION_LICENCE_URL)
                .translated +
            "\n";
    text += _("Copyright holders:").Translated() + "\n";
    // HolderLines may return two lines, each with the prefix, but leaves the last one open; the
    // "\n" here closes it.
    text += HolderLines(copyright_prefix) + "\n";
    text += textformat::FormatBilingual(_("This product includes software developed by the open source community; "
                                          "see the accompanying file %s for its terms."),
                                        CLIENTVERSION_LICENCE_FILE)
                .translated +
            "\n";
    return text;
}
