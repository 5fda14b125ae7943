// Blocks and headers as peers send them: an 80-byte legacy or a 166-byte version-2 header, then witness or legacy
// transactions. Headers round-trip byte for byte; whole blocks round-trip too, and the context-free block checks
// run on whatever parses.

#include <fuzz.h>

#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <primitives/block.h>
#include <streams.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <ios>

FUZZ_TARGET(block_deserialize)
{
    {
        SpanReader reader{buffer};
        CBlockHeader header;
        if (fuzz::TryDeserialize(reader, header)) {
            const auto consumed = buffer.first(buffer.size() - reader.size());
            assert(consumed.size() == (header.is_v2 ? BLOCK_HEADER_V2_SERIALIZED_SIZE : BLOCK_HEADER_LEGACY_SERIALIZED_SIZE));
            DataStream out;
            out << header;
            assert(std::ranges::equal(std::as_bytes(consumed), std::span{out}));
            (void)header.GetHash();
        }
    }
    for (const TxParams& params : {TX_PARAMS_WITNESS, TX_PARAMS_NO_WITNESS}) {
        SpanReader reader{buffer};
        CBlock block;
        if (!fuzz::TryDeserialize(reader, params(block))) continue;
        const auto consumed = buffer.first(buffer.size() - reader.size());
        DataStream out;
        out << params(block);
        assert(std::ranges::equal(std::as_bytes(consumed), std::span{out}));

        bool mutated{false};
        (void)ComputeBlockMerkleRoot(block, &mutated);
        BlockValidationState state;
        (void)CheckBlock(block, state, CurrentChainParams().GetConsensus(), /*check_pow=*/false,
                         /*check_merkle_root=*/true);
    }
}
