// The address manager's peers.dat body and the ban list's JSON, as the node reads them at start-up (files a user
// may copy in from anywhere). A body either reads into a manager whose tables pass the full consistency check on
// every operation, and writes out to a body that reads back the same, or fails with the stream layer's error. A ban
// list reads into bans whose JSON reads back to the same bans.

#include <fuzz.h>
#include <fuzz_input.h>

#include <addrman.h>
#include <json/json_value.h>
#include <net_types.h>
#include <netaddress.h>
#include <netgroup.h>
#include <streams.h>

#include <cassert>
#include <stdexcept>
#include <vector>

namespace {

const NetGroupManager& PeersFileNetGroups()
{
    static const NetGroupManager netgroups{std::vector<bool>{}};
    return netgroups;
}

void ReadPeersBody(fuzz::FuzzInput& input)
{
    const bool exercise = input.Bool();
    DataStream stream{input.Rest()};
    // A check ratio of 1 runs the consistency check around every operation: an inconsistent table ends the process.
    AddrMan addrman{PeersFileNetGroups(), /*deterministic=*/true, /*consistency_check_ratio=*/1};
    if (!fuzz::TryDeserialize(stream, addrman)) return;

    DataStream out;
    out << addrman;
    const size_t written = out.size();
    AddrMan back{PeersFileNetGroups(), /*deterministic=*/true, /*consistency_check_ratio=*/1};
    out >> back;
    assert(back.CountAddresses() == addrman.CountAddresses());
    assert(back.CountAddresses(std::nullopt, true) == addrman.CountAddresses(std::nullopt, true));
    DataStream again;
    again << back;
    assert(again.size() == written);

    if (!exercise) return;
    (void)addrman.Select();
    (void)addrman.Select(/*new_only=*/true);
    (void)addrman.GetAddr(/*max_addresses=*/100, /*max_pct=*/23, std::nullopt);
    addrman.ResolveCollisions();
    const CAddress picked = addrman.Select().first;
    addrman.Good(picked);
    addrman.RecordAttempt(picked, /*count_failure=*/true);
}

void ReadBanList(fuzz::FuzzInput& input)
{
    JsonValue json;
    if (!json.ParseJson(input.RestString())) return;
    banmap_t bans;
    try {
        BanMapFromJson(json, bans);
    } catch (const std::runtime_error&) {
        return;
    }
    banmap_t back;
    BanMapFromJson(BanMapToJson(bans), back);
    assert(back.size() == bans.size());
    assert(BanMapToJson(back).WriteJson() == BanMapToJson(bans).WriteJson());
}

} // namespace

FUZZ_TARGET(peers_file)
{
    fuzz::FuzzInput input{buffer};
    if (input.Bool()) {
        ReadPeersBody(input);
    } else {
        ReadBanList(input);
    }
}
