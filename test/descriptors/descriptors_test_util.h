#ifndef ORRINDEL_TEST_DESCRIPTORS_DESCRIPTORS_TEST_UTIL_H
#define ORRINDEL_TEST_DESCRIPTORS_DESCRIPTORS_TEST_UTIL_H

#include <base58.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <keys/keys_test_util.h>
#include <script/descriptor.h>
#include <script/descriptor_impl.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace descriptors_test {

using namespace descriptors;

using keys_test::Hex;
using keys_test::ReadTestData;

inline std::string HexOf(const CScript& script) { return EncodeHex(std::span<const uint8_t>{script.data(), script.size()}); }

/** The published vectors write extended keys and private keys with another network's prefixes; this rewrites every
 *  such key of text with the selected network's, leaving the rest alone. */
inline std::string Reencode(std::string_view text)
{
    static constexpr std::string_view BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && BASE58.find(text[j]) != std::string_view::npos) ++j;
        if (j == i) {
            out += text[i++];
            continue;
        }
        const std::string token{text.substr(i, j - i)};
        std::vector<unsigned char> bytes;
        std::string replaced = token;
        if (token.size() >= 50 && Base58CheckDecode(token, bytes, 100)) {
            if (bytes.size() == 78 && bytes[0] == 0x04 && bytes[1] == 0x88 && bytes[2] == 0xb2 && bytes[3] == 0x1e) {
                ExtPubKey xpub;
                xpub.DecodeBip32(bytes.data() + 4);
                replaced = EncodeExtendedPubKey(xpub);
            } else if (bytes.size() == 78 && bytes[0] == 0x04 && bytes[1] == 0x88 && bytes[2] == 0xad &&
                       bytes[3] == 0xe4) {
                ExtPrivKey xprv;
                xprv.DecodeBytes(bytes.data() + 4);
                replaced = EncodeExtendedKey(xprv);
            } else if ((bytes.size() == 33 || (bytes.size() == 34 && bytes[33] == 1)) && bytes[0] == 0x80) {
                CKey key;
                key.SetSecretBytes(std::span<const unsigned char>{bytes.data() + 1, 32}, bytes.size() == 34);
                replaced = EncodeWifSecret(key);
            }
        }
        out += replaced;
        i = j;
    }
    return out;
}

/** The providers of one key expression (text re-encoded first). */
inline PubkeyProviders Keys(std::string_view text, ParseScriptContext ctx, FlatSigningProvider& out,
                            uint32_t index = 0)
{
    std::string error;
    PubkeyProviders keys = ParseKeyExpression(index, Reencode(text), ctx, out, error);
    if (keys.empty()) throw std::runtime_error("key expression refused: " + error);
    return keys;
}

/** The single provider of a key expression without multipath. */
inline std::unique_ptr<PubkeyProvider> Key(std::string_view text, ParseScriptContext ctx, FlatSigningProvider& out,
                                           uint32_t index = 0)
{
    PubkeyProviders keys = Keys(text, ctx, out, index);
    if (keys.size() != 1) throw std::runtime_error("expected one provider");
    return std::move(keys[0]);
}

/** The text between <tt> and </tt> of a line that consists of "prefix<tt>...</tt>", or empty. */
inline std::string VectorItem(const std::string& line, std::string_view prefix)
{
    const std::string open = std::string{prefix} + "<tt>";
    if (line.rfind(open, 0) != 0 || line.size() < open.size() + 5 || line.substr(line.size() - 5) != "</tt>") {
        return {};
    }
    const std::string item = line.substr(open.size(), line.size() - open.size() - 5);
    if (item.find("<tt>") != std::string::npos) return {};
    return item;
}

/** The valid descriptors of a vector file ("* <tt>D</tt>") with the scripts listed under them ("** <tt>S</tt>"). */
inline std::map<std::string, std::vector<std::string>> VectorScripts(const std::string& file)
{
    std::map<std::string, std::vector<std::string>> result;
    std::istringstream lines{ReadTestData(file)};
    std::string line;
    std::string current;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (const std::string d = VectorItem(line, "* "); !d.empty()) {
            current = d;
            result[current];
        } else if (const std::string s = VectorItem(line, "** "); !s.empty() && !current.empty()) {
            result[current].push_back(s);
        } else if (line.rfind("*", 0) != 0) {
            current.clear();
        }
    }
    return result;
}

/** The last <tt>...</tt> item of every "* " line between the heading lines that contain begin and end (end empty:
 *  to the end of the file). */
inline std::vector<std::string> VectorLinesBetween(const std::string& file, const std::string& begin, const std::string& end)
{
    std::vector<std::string> items;
    std::istringstream lines{ReadTestData(file)};
    std::string line;
    bool inside = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const bool item = line.rfind("* ", 0) == 0;
        if (!item && line.find(begin) != std::string::npos) {
            inside = true;
            continue;
        }
        if (!item && !end.empty() && line.find(end) != std::string::npos) break;
        if (!inside || !item) continue;
        const size_t open = line.rfind("<tt>");
        const size_t close = line.rfind("</tt>");
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        items.push_back(line.substr(open + 4, close - open - 4));
    }
    return items;
}

/** The hex of the scripts of descriptor at pos, or a marker when expansion fails. */
inline std::vector<std::string> ExpandHex(const Descriptor& desc, uint32_t pos, const SigningProvider& provider,
                                          FlatSigningProvider* out_provider = nullptr)
{
    std::vector<CScript> scripts;
    FlatSigningProvider out;
    if (!desc.ExpandScripts(pos, provider, scripts, out)) return {"<expansion failed>"};
    std::vector<std::string> hex;
    for (const CScript& script : scripts) hex.push_back(HexOf(script));
    if (out_provider) *out_provider = std::move(out);
    return hex;
}

/** ParseDescriptors with its outputs. */
struct Parsed {
    std::vector<std::unique_ptr<Descriptor>> descs;
    FlatSigningProvider out;
    std::string error;
};

inline Parsed Parse(const std::string& text, bool require_checksum = false)
{
    Parsed p;
    p.descs = ParseDescriptors(text, p.out, p.error, require_checksum);
    return p;
}

inline std::string ParseFailure(const std::string& text)
{
    Parsed p = Parse(text);
    if (!p.descs.empty()) return "<parsed>";
    EXPECT_FALSE(p.error.empty()) << text;
    return p.error;
}


/** A root extended private key from a fixed seed byte, so failures reproduce. */
inline ExtPrivKey FixedMaster(unsigned char n)
{
    ExtPrivKey master;
    const std::vector<unsigned char> seed(32, n);
    master.SetFromSeed(seed);
    return master;
}

} // namespace descriptors_test

#endif // ORRINDEL_TEST_DESCRIPTORS_DESCRIPTORS_TEST_UTIL_H
