// Peer addresses as the addr and addrv2 messages carry them (the legacy 16-byte form and the BIP155 form) and as
// peers.dat stores them. What parses re-serializes in the same form and encoding, reads back equal, and has a text.

#include <fuzz.h>
#include <fuzz_input.h>

#include <netaddress.h>
#include <protocol.h>
#include <streams.h>

#include <array>
#include <cassert>
#include <ios>

FUZZ_TARGET(address_deserialize)
{
    static constexpr std::array<CAddress::SerParams, 4> ADDRESS_FORMS{CAddress::V1_NETWORK, CAddress::V2_NETWORK,
                                                                      CAddress::V1_DISK, CAddress::V2_DISK};
    fuzz::FuzzInput input{buffer};
    const CAddress::SerParams form = input.PickFrom(ADDRESS_FORMS);
    const auto rest = input.Rest();
    DataStream reader{rest};
    CAddress addr;
    if (!fuzz::TryDeserialize(reader, form(addr))) return;
    (void)addr.AddressPortText();
    (void)addr.IsPubliclyRoutable();
    DataStream out;
    out << form(addr);
    CAddress back;
    out >> form(back);
    assert(static_cast<const CService&>(back) == static_cast<const CService&>(addr));
    assert(back.nServices == addr.nServices);

    // A bare network address in both encodings, as the version message and the address manager hold them.
    for (const auto& params : {CNetAddr::V1, CNetAddr::V2}) {
        DataStream bare{rest};
        CNetAddr net_addr;
        if (!fuzz::TryDeserialize(bare, params(net_addr))) continue;
        DataStream net_out;
        net_out << params(net_addr);
        CNetAddr net_back;
        net_out >> params(net_back);
        assert(net_back == net_addr);
    }
}
