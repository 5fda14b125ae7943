// Writes the files the start-up end-to-end tests feed the daemon: a "-loadblock" file of valid regtest blocks
// (each framed by the network's message start and its 64-bit size, as in the block files) and a version 1
// "mempool.dat" holding one signed spend of block 1's coinbase, dated now.
//
// Usage: make_regtest_files <block file> <mempool file> [block count, default 110]
// Prints the hash of the last block and the spend's txid, one per line.

#include <kernel/chainparams.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <util/regtest_chain.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <string>

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " <block file> <mempool file> [block count]\n";
        return 2;
    }
    const int count{argc > 3 ? std::atoi(argv[3]) : 110};
    if (count < 1) {
        std::cerr << "block count must be at least 1\n";
        return 2;
    }
    const auto params{CChainParams::CreateRegtest({})};
    regtest_chain::ChainBuilder builder{*params};
    const auto blocks{builder.Extend(builder.GenesisHash(), count)};

    {
        AutoFile out{std::fopen(argv[1], "wb")};
        if (out.IsNull()) {
            std::cerr << "cannot write " << argv[1] << "\n";
            return 1;
        }
        for (const auto& block : blocks) {
            DataStream body;
            body << TX_PARAMS_WITNESS(*block);
            out << params->MessageStart() << uint64_t(body.size());
            out.write(std::as_bytes(std::span{body}));
        }
        if (out.fclose() != 0) return 1;
    }

    // Block 1's coinbase pays the builder's default key; by height 110 it has matured.
    const regtest_chain::SpendKey key{regtest_chain::SpendKey::Ecdsa(1)};
    const CTransaction spend{regtest_chain::SignedSpend({regtest_chain::OutputOf(*blocks.front()->vtx[0], 0, key)},
                                                        regtest_chain::SpendKey::Ecdsa(2), 100000)};
    {
        AutoFile out{std::fopen(argv[2], "wb")};
        if (out.IsNull()) {
            std::cerr << "cannot write " << argv[2] << "\n";
            return 1;
        }
        out << uint64_t{1} << uint64_t{1};
        out << TX_PARAMS_WITNESS(spend);
        out << int64_t(std::time(nullptr)) << int64_t{0};
        out << std::map<uint256, int64_t>{} << std::set<uint256>{};
        if (out.fclose() != 0) return 1;
    }
    std::cout << GetBlockIdentity(*blocks.back()).GetHex() << "\n" << spend.GetHash().GetHex() << "\n";
    return 0;
}
