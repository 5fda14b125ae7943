// Damage to a block as the node stored it: one byte changed in a transaction's witness, which the block's hash (its
// header) does not cover, so that the record still reads back under that hash.

#ifndef ORRINDEL_TEST_VALIDATION_STORED_BLOCK_DAMAGE_H
#define ORRINDEL_TEST_VALIDATION_STORED_BLOCK_DAMAGE_H

#include <primitives/block.h>
#include <serialize.h>
#include <streams.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

namespace stored_block_damage {

/** Where, in the block's serialization with witnesses, the middle byte of the first witness element of its first
 *  transaction that has witness data lies. */
inline uint64_t WitnessByteOffset(const CBlock& block)
{
    DataStream stream;
    stream << TX_PARAMS_WITNESS(block);
    const auto bytes{std::as_bytes(std::span{stream})};
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->IsCoinBase() || !tx->HasWitness()) continue;
        const std::vector<unsigned char>& element{tx->vin[0].scriptWitness.stack[0]};
        const auto wanted{std::as_bytes(std::span{element})};
        const auto found{std::search(bytes.begin(), bytes.end(), wanted.begin(), wanted.end())};
        EXPECT_NE(found, bytes.end());
        return uint64_t(found - bytes.begin()) + element.size() / 2;
    }
    ADD_FAILURE() << "the block has no witness to damage";
    return 0;
}

/** The block with that byte changed as FlipByte changes it in a file. */
inline std::shared_ptr<const CBlock> WithWitnessByteFlipped(const CBlock& block)
{
    DataStream stream;
    stream << TX_PARAMS_WITNESS(block);
    stream[WitnessByteOffset(block)] ^= std::byte{0xff};
    auto damaged{std::make_shared<CBlock>()};
    stream >> TX_PARAMS_WITNESS(*damaged);
    return damaged;
}

/** Flips every bit of the byte at offset in the file: through the blocks directory's key too, the stored byte
 *  changes. */
inline void FlipByte(const fs::path& path, uint64_t offset)
{
    std::fstream file{path, std::ios::binary | std::ios::in | std::ios::out};
    ASSERT_TRUE(file.is_open()) << fs::PathToString(path);
    file.seekg(std::streamoff(offset));
    char byte{0};
    ASSERT_TRUE(file.get(byte)) << "offset " << offset << " is past the end of " << fs::PathToString(path);
    file.seekp(std::streamoff(offset));
    file.put(char(byte ^ 0xff));
    ASSERT_TRUE(file.good());
}

} // namespace stored_block_damage

#endif // ORRINDEL_TEST_VALIDATION_STORED_BLOCK_DAMAGE_H
