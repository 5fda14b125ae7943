/*
 * Gives settings new values in the read-write configuration file while keeping the other lines as
 * they are, as long as each line can be classified. ChangeRWConfigSettings holds the argument
 * mutex, passes the old file through RewriteRWConfigStream into memory, writes the result to a
 * ".new" side file and renames that over the live one; only then does it update the values in
 * memory. The rewriter edits existing lines, WritePendingRWConfigLines adds the names not yet
 * written, and the set they share keeps a name from being written twice. New values and added
 * names are checked on the way, so a refused one throws before the live file is touched.
 */
#include <common/args.h>

#include <logging.h>
#include <textformat.h>
#include <util/fs_helpers.h>

#include <fstream>
#include <ios>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace {

using LockGuard = std::lock_guard<std::recursive_mutex>;

constexpr const char* WHITESPACE = " \t\r\n";

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/** Writes the stream's buffered text to `path` durably: flushed, synced, closed. */
bool WriteFileDurably(const fs::path& path, const std::string& text)
{
    // Binary mode keeps the bytes as built; on Windows, text mode would turn "\n" into "\r\n".
    FILE* file = fsbridge::fopen(path, "wb");
    if (!file) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool committed = written && FileCommit(file);
    // fclose stands first in the && so that the handle is released even after a failed write. Its
    // own failure counts too, because buffered data may reach the system only there.
    return std::fclose(file) == 0 && committed;
}

} // namespace

void CheckRWConfigText(const std::string& text)
{
    // An empty value is allowed and gives the line "name=". Returning here also keeps front() and
    // back() from being called on an empty string, which is undefined.
    if (text.empty()) return;
    if (text.find_first_of("\r\n") != std::string::npos) {
        // A value such as "1\nprune=550" would come back as two settings.
        throw std::invalid_argument("New-line in config name/value");
    }
    if (IsWhitespace(text.front()) || IsWhitespace(text.back())) {
        throw std::invalid_argument("Config name/value has leading/trailing whitespace");
    }
    // The reader cuts every line at its first "#": such a value would come back truncated.
    if (text.find('#') != std::string::npos) {
        throw std::invalid_argument("Config name/value contains '#'");
    }
}

void CheckRWConfigName(const std::string& name)
{
    CheckRWConfigText(name);
    // A name with "=" would be read back split at it, one in brackets as a section header, and a
    // leading "-" makes the whole file unreadable at the next start.
    if (name.find_first_of("=[") != std::string::npos || name.starts_with('-')) {
        throw std::invalid_argument("Config name contains '=', '[' or a leading '-'");
    }
}

// Unlike std::getline, this keeps the "\n", so the caller can copy a line byte for byte and tell
// whether the last one was terminated. An unterminated last line still counts; false means that
// nothing was left to read.
bool ReadLineKeepingNewline(std::istream& in, std::string& line)
{
    line.clear();
    char c;
    while (in.get(c)) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return !line.empty();
}

void WritePendingRWConfigLines(std::ostream& out, const std::map<std::string, std::string>& changes,
                               std::set<std::string>& written)
{
    for (const auto& [name, value] : changes) {
        if (written.contains(name)) continue;
        written.insert(name);
        CheckRWConfigName(name);
        CheckRWConfigText(value);
        out << name << '=' << value << '\n';
    }
}

void RewriteRWConfigStream(std::istream& in, std::ostream& out, const std::map<std::string, std::string>& changes)
{
    std::set<std::string> written;
    int line_number = 0;
    bool last_newline = true;
    bool in_section = false;
    std::string key;
    std::string line;
    while (ReadLineKeepingNewline(in, line)) {
        ++line_number;
        last_newline = line.back() == '\n';

        const size_t comment = line.find('#');
        const size_t content_begin = line.find_first_not_of(WHITESPACE);
        if (content_begin == std::string::npos || content_begin == comment) {
            out << line;
            continue;
        }
        const std::string before_comment = line.substr(0, comment);
        const size_t content_end = before_comment.find_last_not_of(WHITESPACE) + 1;
        std::string leading = line.substr(0, content_begin);
        std::string content = line.substr(content_begin, content_end - content_begin);
        const std::string trailing = line.substr(content_end);

        if (content.front() == '[' && content.back() == ']') {
            // Settings of this file belong outside sections, so pending names must go above the
            // first header. That writes all of them, so nothing is left to append at the end,
            // where it would fall inside a section.
            WritePendingRWConfigLines(out, changes, written);
            key.clear();
            out << leading << content << trailing;
            in_section = true;
            continue;
        }

        if (const size_t eq = content.find('='); eq != std::string::npos) {
            if (!in_section) {
                // "prune = 550" gives the key "prune". A line that begins with "=" is its own key,
                // because eq - 1 would wrap around.
                key = eq == 0 ? content : content.substr(0, content.find_last_not_of(WHITESPACE, eq - 1) + 1);
            }
            // Only the first line of a name is changed and later duplicates are copied. Below a
            // section header the key stays empty, so nothing matches there.
            const auto change = changes.find(key);
            if (!key.empty() && change != changes.end() && !written.contains(key)) {
                written.insert(key);
                CheckRWConfigText(change->second);
                if (comment == std::string::npos) {
                    const size_t value_begin = content.find_first_not_of(WHITESPACE, eq + 1);
                    // Spacing around "=" survives: "prune = 550" set to 1000 becomes "prune =
                    // 1000".
                    content = content.substr(0, value_begin == std::string::npos ? eq + 1 : value_begin) + change->second;
                } else {
                    // The remark may describe the old value, so the old line stays as a comment:
                    // "prune=550 # small" becomes "prune=1000" followed by "#prune=550 # small".
                    out << key << '=' << change->second << '\n';
                    leading.insert(0, "#");
                }
            }
            out << leading << content << trailing;
            continue;
        }

        // A line we cannot classify: keep the whole old text, commented out, behind a marker.
        in.clear();
        // Both streams start over. The new text holds every change and every old line with a "#"
        // added, so it is longer than the partial output and overwrites all of it.
        in.seekg(0);
        out.seekp(0);
        if (in.fail() || out.fail()) throw std::ios_base::failure("Failed to rewind (to comment out existing file)");
        written.clear();
        WritePendingRWConfigLines(out, changes, written);
        out << "[INVALID]\n" << "# Error parsing line " << line_number << ": " << content << '\n';
        while (ReadLineKeepingNewline(in, line)) out << '#' << line;
        return;
    }
    if (written.size() < changes.size()) {
        // Without this, appending to a file that ends in "a=1" would give "a=1prune=550".
        if (!last_newline) out << '\n';
        WritePendingRWConfigLines(out, changes, written);
    }
}

void ArgsManager::ChangeRWConfigSettings(const std::map<std::string, std::string>& changes, bool also_settings_file)
{
    // Held from reading the file to updating memory, so that two changes cannot both start from
    // the same old text and lose one of them.
    LockGuard lock(m_args_mutex);
    const fs::path path = GetRWConfigFilePath();
    fs::path side = path;
    side += ".new";

    std::error_code ec;
    // The new text is built in memory and written to the side file in one go, so that it can be
    // flushed to the disk before it replaces the old file.
    std::ostringstream out;
    bool input_ok = true;
    try {
        if (fs::exists(path, ec)) {
            std::ifstream in(path, std::ios::binary);
            if (!in.is_open()) throw std::ios_base::failure(textformat::format("Failed to read %s", fs::PathToString(path)));
            RewriteRWConfigStream(in, out, changes);
            // Reaching the end of the file sets only eofbit and failbit. badbit means a read
            // error, after which the text may be cut short and must not replace the file.
            input_ok = !in.bad();
        } else {
            std::istringstream empty;
            RewriteRWConfigStream(empty, out, changes);
        }
    } catch (...) {
        fs::remove(side, ec);
        throw;
    }
    fs::remove(side, ec);
    if (!input_ok || !out.good() || !WriteFileDurably(side, out.str())) {
        fs::remove(side, ec);
        throw std::ios_base::failure(textformat::format("Failed to write %s", fs::PathToString(side)));
    }
    if (!RenameFileOver(side, path)) {
        fs::remove(side, ec);
        throw std::ios_base::failure(textformat::format("Failed to replace %s", fs::PathToString(side)));
    }
    // The rename is an entry in the directory, so the directory is committed as well as the file's
    // data.
    CommitDirectory(path.parent_path());

    for (const auto& [name, value] : changes) {
        // The whole list for the name is replaced by one value, so older values and negations from
        // this source no longer count.
        m_settings.rw_config_values[name] = {common::SettingsValue{value}};
    }
    if (also_settings_file && !IsOptionNegated("-settings")) {
        for (const auto& [name, value] : changes) m_settings.settings_file_values[name] = common::SettingsValue{value};
        SaveSettingsFile(nullptr, /*backup=*/false);
    }
    if (changes.contains("prune")) m_rwconf_sets_prune = true;
}

void ArgsManager::ChangeRWConfigSetting(const std::string& name, const std::string& value, bool also_settings_file)
{
    ChangeRWConfigSettings({{name, value}}, also_settings_file);
}
