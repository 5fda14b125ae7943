#include <consensus/mldsa_key_id_batch.h>

#include <consensus/mldsa_spend.h>
#include <crypto/blake2b.h>
#include <crypto/hex_base.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Consensus::MlDsa44Kind;
using Consensus::MlDsa87Kind;
using KeyBytes = std::vector<uint8_t>;

KeyBytes RandomKey(std::mt19937& rng, size_t size)
{
    KeyBytes key(size);
    for (auto& byte : key) byte = uint8_t(rng());
    return key;
}

/** The spend rule's identifier of a key, hashed one at a time by the portable code, with no batch in sight. */
std::optional<uint256> PortableKeyId(const KeyBytes& key)
{
    SelectBlake2bImplementation(BLAKE2B_ACCEL_NONE);
    const std::optional<uint256> id{key.size() == MlDsa44Kind::PUBLIC_KEY_SIZE ? MlDsaSpend<MlDsa44Kind>::KeyId(key)
                                                                               : MlDsaSpend<MlDsa87Kind>::KeyId(key)};
    SelectBlake2bImplementation(BLAKE2B_ACCEL_ALL);
    return id;
}

std::optional<uint256> RuleKeyId(const KeyBytes& key)
{
    return key.size() == MlDsa44Kind::PUBLIC_KEY_SIZE ? MlDsaSpend<MlDsa44Kind>::KeyId(key)
                                                      : MlDsaSpend<MlDsa87Kind>::KeyId(key);
}

std::vector<std::span<const uint8_t>> Spans(const std::vector<KeyBytes>& keys)
{
    return {keys.begin(), keys.end()};
}

} // namespace

TEST(MlDsaKeyIdBatch, GivesTheSpendRulesIdentifierOfEveryKey)
{
    const unsigned seed{std::random_device{}()};
    std::mt19937 rng(seed);
    // Nine ML-DSA-44 keys (two groups of four and one alone) and six ML-DSA-87 keys, interleaved, the keys of the
    // known answers among them, and keys of other sizes, which the batch leaves out.
    std::vector<KeyBytes> keys;
    for (int n = 0; n < 15; ++n) {
        keys.push_back(RandomKey(rng, n % 5 < 3 ? MlDsa44Kind::PUBLIC_KEY_SIZE : MlDsa87Kind::PUBLIC_KEY_SIZE));
    }
    KeyBytes pattern44(MlDsa44Kind::PUBLIC_KEY_SIZE), pattern87(MlDsa87Kind::PUBLIC_KEY_SIZE);
    for (size_t i = 0; i < pattern44.size(); ++i) pattern44[i] = uint8_t(i);
    for (size_t i = 0; i < pattern87.size(); ++i) pattern87[i] = uint8_t(i);
    keys.push_back(pattern44);
    keys.push_back(pattern87);
    std::vector<KeyBytes> given{keys};
    given.push_back(RandomKey(rng, 33));
    given.push_back(RandomKey(rng, MlDsa44Kind::PUBLIC_KEY_SIZE - 1));

    std::vector<uint256> expected;
    for (const KeyBytes& key : keys) expected.push_back(*PortableKeyId(key));

    const MlDsaKeyIdBatch batch{Spans(given)};
    EXPECT_EQ(batch.Size(), keys.size());
    // Asked with copies of the bytes (as the interpreter holds them), in order, then backwards.
    for (size_t k = 0; k < keys.size(); ++k) {
        const KeyBytes copy{keys[k]};
        ASSERT_EQ(MlDsaKeyIdBatch::Find(copy), expected[k]) << "key " << k << " seed " << seed;
        EXPECT_EQ(RuleKeyId(copy), expected[k]) << "key " << k << " seed " << seed;
    }
    for (size_t k = keys.size(); k-- > 0;) EXPECT_EQ(MlDsaKeyIdBatch::Find(keys[k]), expected[k]) << "key " << k;
    EXPECT_EQ(EncodeHex(*MlDsaKeyIdBatch::Find(pattern44)),
              "d1206e6e52a6b8ea75a0e2911ae348362ad75d73c1bb31733ff9635488a3266b");
    EXPECT_EQ(EncodeHex(*MlDsaKeyIdBatch::Find(pattern87)),
              "f021970044d1ce783683730248064005e781a430008b6801270b89c611843e32");
    EXPECT_FALSE(MlDsaKeyIdBatch::Find(given.back()));
}

TEST(MlDsaKeyIdBatch, AnswersOnlyForTheVeryBytes)
{
    std::mt19937 rng(7);
    const KeyBytes key{RandomKey(rng, MlDsa44Kind::PUBLIC_KEY_SIZE)};
    // Keys sharing the first bytes, by which the batch finds its candidates, and differing only further on.
    KeyBytes last_changed{key}, middle_changed{key};
    last_changed.back() ^= 1;
    middle_changed[700] ^= 0x80;
    const std::vector<KeyBytes> keys{key, middle_changed};
    const MlDsaKeyIdBatch batch{Spans(keys)};

    EXPECT_EQ(MlDsaKeyIdBatch::Find(key), PortableKeyId(key));
    EXPECT_EQ(MlDsaKeyIdBatch::Find(middle_changed), PortableKeyId(middle_changed));
    EXPECT_NE(PortableKeyId(key), PortableKeyId(middle_changed));
    // Not given: no answer, and the rule hashes it itself.
    EXPECT_FALSE(MlDsaKeyIdBatch::Find(last_changed));
    EXPECT_EQ(RuleKeyId(last_changed), PortableKeyId(last_changed));
    // An ML-DSA-87-sized key never takes an ML-DSA-44 key's identifier, nor the other way round.
    EXPECT_FALSE(MlDsaSpend<MlDsa87Kind>::KeyId(key));
}

// The spend rule reads a block's keys where they lie: asked with the very spans given, in order, each key is found
// by its place; a span at the same place but of another length is another key.
TEST(MlDsaKeyIdBatch, KeysAskedWhereTheyLieAreFoundByTheirPlace)
{
    std::mt19937 rng(11);
    // One ML-DSA-87 key whose first 1,312 bytes are read as an ML-DSA-44 key of their own.
    const std::vector<KeyBytes> keys{RandomKey(rng, MlDsa44Kind::PUBLIC_KEY_SIZE),
                                     RandomKey(rng, MlDsa87Kind::PUBLIC_KEY_SIZE)};
    const std::vector<std::span<const uint8_t>> given{keys[0], keys[1], std::span{keys[1]}.first(keys[0].size())};
    const MlDsaKeyIdBatch batch{given};
    for (const std::span<const uint8_t> key : given) {
        EXPECT_EQ(MlDsaKeyIdBatch::Find(key), PortableKeyId(KeyBytes(key.begin(), key.end())));
    }
    EXPECT_NE(MlDsaKeyIdBatch::Find(given[1]), MlDsaKeyIdBatch::Find(given[2]));
    const KeyBytes head{given[2].begin(), given[2].end()};
    EXPECT_EQ(MlDsaKeyIdBatch::Find(head), MlDsaKeyIdBatch::Find(given[2]));
}

TEST(MlDsaKeyIdBatch, SeenOnlyOnItsThreadWhileItLives)
{
    std::mt19937 rng(11);
    const std::vector<KeyBytes> outer_keys{RandomKey(rng, MlDsa44Kind::PUBLIC_KEY_SIZE)};
    const std::vector<KeyBytes> inner_keys{RandomKey(rng, MlDsa87Kind::PUBLIC_KEY_SIZE)};
    EXPECT_FALSE(MlDsaKeyIdBatch::Find(outer_keys[0]));
    {
        const MlDsaKeyIdBatch outer{Spans(outer_keys)};
        EXPECT_TRUE(MlDsaKeyIdBatch::Find(outer_keys[0]));
        {
            // The newest hides the one before it.
            const MlDsaKeyIdBatch inner{Spans(inner_keys)};
            EXPECT_TRUE(MlDsaKeyIdBatch::Find(inner_keys[0]));
            EXPECT_FALSE(MlDsaKeyIdBatch::Find(outer_keys[0]));
        }
        EXPECT_TRUE(MlDsaKeyIdBatch::Find(outer_keys[0]));
        EXPECT_FALSE(MlDsaKeyIdBatch::Find(inner_keys[0]));
        bool seen_elsewhere{true};
        std::thread{[&] { seen_elsewhere = MlDsaKeyIdBatch::Find(outer_keys[0]).has_value(); }}.join();
        EXPECT_FALSE(seen_elsewhere);
    }
    EXPECT_FALSE(MlDsaKeyIdBatch::Find(outer_keys[0]));
}
