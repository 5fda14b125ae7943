/*
 * Checks the parsing of whitelist and whitebind entries, written as optional comma-separated
 * permissions, an "@" and an address, and the flag helpers and texts that go with them. The
 * parsing tests are tables of input against expected flags, direction, subnet or error text. Their
 * fixture puts a recording wrapper in front of the system resolver, so a test can also check that
 * the parsers never asked for a name query. The last test needs no resolver and works on flag
 * values alone.
 */
#include <net_permissions.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lets the tables state expected flags as numeric masks, including combinations that have no
// single name.
uint32_t PermissionBits(NetPermissionFlags flags) { return static_cast<uint32_t>(flags); }

/** Parses with only the system resolver's numeric mode behind g_name_lookup. */
class PermissionsTest : public ::testing::Test
{
protected:
    NameLookupFunction m_saved{g_name_lookup};
    std::vector<bool> m_allowed; // the name-lookup flag of every resolver call

    void SetUp() override
    {
        // The flag is recorded and passed on unchanged, so a parser that allowed name queries
        // would show up in m_allowed. The lambda captures this, so TearDown has to put the old
        // function back before the fixture is destroyed.
        g_name_lookup = [this](const std::string& host, bool allow) {
            m_allowed.push_back(allow);
            return SystemNameLookup(host, allow);
        };
    }
    void TearDown() override { g_name_lookup = m_saved; }
};

} // namespace

TEST_F(PermissionsTest, WhitelistEntries)
{
    const struct {
        std::string value;
        uint32_t flags;
        WhitelistDirection direction;
        std::string subnet;
    } cases[]{
        {"1.2.3.4", PermissionBits(NetPermissionFlags::Implicit), WhitelistDirection::In, "1.2.3.4/32"},
        {"@1.2.3.4", 0, WhitelistDirection::In, "1.2.3.4/32"},
        {"in,out,bloomfilter@127.0.0.0/8", 0x2, WhitelistDirection::In | WhitelistDirection::Out, "127.0.0.0/8"},
        {"out,noban@10.0.0.0/255.0.0.0", 0x50, WhitelistDirection::Out, "10.0.0.0/8"},
        {"noban,relay,,@1.2.3.4", 0x58, WhitelistDirection::In, "1.2.3.4/32"},
        {",,mempool@[::1]/128", 0x20, WhitelistDirection::In, "::1/128"},
        {"bloom,forcerelay,download,addr@1.2.3.4", 0x2 | 0xC | 0x40 | 0x80, WhitelistDirection::In, "1.2.3.4/32"},
        {"blockfilters@1.2.3.4", 0x300, WhitelistDirection::In, "1.2.3.4/32"},
        {"cfilters,compactfilters@1.2.3.4", 0x300, WhitelistDirection::In, "1.2.3.4/32"},
        {"all@1.2.3.4", 0x5FE, WhitelistDirection::In, "1.2.3.4/32"},
        {"forceinbound@1.2.3.4", 0x450, WhitelistDirection::In, "1.2.3.4/32"},
        {"noban@1.2.3.4@5", 0, WhitelistDirection::In, ""}, // the address part holds the second "@"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WhitelistEntry entry;
        // Direction and error start with values that no successful row expects, so the checks
        // below prove that the parser writes the direction and clears the old error.
        WhitelistDirection direction{WhitelistDirection::None};
        bilingual_str error{"stale", "stale"};
        const bool ok = ParseWhitelistEntry(c.value, entry, direction, error);
        if (c.subnet.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.untranslated, "Invalid netmask specified in -whitelist: '1.2.3.4@5'");
            continue;
        }
        ASSERT_TRUE(ok) << error.untranslated;
        EXPECT_TRUE(error.empty());
        EXPECT_EQ(PermissionBits(entry.flags), c.flags);
        EXPECT_EQ(direction, c.direction);
        EXPECT_EQ(entry.subnet.ToString(), c.subnet);
    }
}

TEST_F(PermissionsTest, Failures)
{
    // Permissions are checked before the address, so a bad name is reported even if the rest is
    // fine. A direction alone is rejected, with the whole entry quoted, and a trailing comma does
    // not change that. The empty entry has no "@" and so fails as a subnet. For whitebind, "out"
    // is refused and the port is mandatory.
    const struct {
        std::string value;
        bool whitebind;
        std::string error;
    } cases[]{
        {"NoBan@1.2.3.4", false, "Invalid P2P permission: 'NoBan'"},
        {"noban,bogus@1.2.3.4:1", true, "Invalid P2P permission: 'bogus'"},
        {"in@1.2.3.4", false, "Only direction was set, no permissions: 'in@1.2.3.4'"},
        {"in,out,@1.2.3.4", false, "Only direction was set, no permissions: 'in,out,@1.2.3.4'"},
        {"noban@1.2.3.0/33", false, "Invalid netmask specified in -whitelist: '1.2.3.0/33'"},
        {"noban@somehost", false, "Invalid netmask specified in -whitelist: 'somehost'"},
        {"", false, "Invalid netmask specified in -whitelist: ''"},
        {"out,noban@127.0.0.1:1", true, "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"127.0.0.1", true, "Need to specify a port with -whitebind: '127.0.0.1'"},
        {"noban@[::1]", true, "Need to specify a port with -whitebind: '[::1]'"},
        {"noban@localhost:8333", true, "Cannot resolve -whitebind address: 'localhost:8333'"},
        {"noban@", true, "Cannot resolve -whitebind address: ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        bilingual_str error;
        if (c.whitebind) {
            WhitebindEntry entry;
            EXPECT_FALSE(ParseWhitebindEntry(c.value, entry, error));
        } else {
            WhitelistEntry entry;
            WhitelistDirection direction;
            EXPECT_FALSE(ParseWhitelistEntry(c.value, entry, direction, error));
        }
        EXPECT_EQ(error.untranslated, c.error);
    }
    // Host names reach the resolver only with name queries off.
    EXPECT_FALSE(m_allowed.empty());
    for (const bool allowed : m_allowed) EXPECT_FALSE(allowed);
}

TEST_F(PermissionsTest, WhitebindEntries)
{
    WhitebindEntry entry;
    bilingual_str error;
    // "in" is allowed here although whitebind is incoming anyway; it adds no bit, so the flags are
    // noban's 0x50 alone.
    ASSERT_TRUE(ParseWhitebindEntry("in,noban@127.0.0.1:8334", entry, error)) << error.untranslated;
    EXPECT_EQ(PermissionBits(entry.flags), 0x50u);
    EXPECT_EQ(entry.service.AddressPortText(), "127.0.0.1:8334");
    // The same entry object is used again, so the parser has to replace the flags and the service
    // of the first call.
    ASSERT_TRUE(ParseWhitebindEntry("[::1]:8335", entry, error));
    EXPECT_EQ(entry.flags, NetPermissionFlags::Implicit);
    EXPECT_EQ(entry.service.AddressPortText(), "[::1]:8335");
}

TEST(PermissionNames, ReportOrderAndHelp)
{
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::All),
              (std::vector<std::string>{"blockfilters", "bloomfilter", "noban", "forcerelay", "relay", "mempool",
                                        "download", "addr"}));
    // noban contains the download bit, so both names are listed. forceinbound has no name of its
    // own in the report and shows up through the noban it implies.
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::NoBan), (std::vector<std::string>{"noban", "download"}));
    EXPECT_EQ(PermissionFlagNames(NetPermissionFlags::ForceInbound), (std::vector<std::string>{"noban", "download"}));
    EXPECT_TRUE(PermissionFlagNames(NetPermissionFlags::Implicit | NetPermissionFlags::BlockFiltersExplicit).empty());

    // forcerelay is 0xC and includes relay's 0x8. Clearing relay leaves 0x4, and HasPermission
    // wants every bit of the asked permission, so forcerelay is gone until it is added again.
    NetPermissionFlags flags = NetPermissionFlags::ForceRelay;
    EXPECT_TRUE(HasPermission(flags, NetPermissionFlags::Relay));
    ClearPermission(flags, NetPermissionFlags::Relay); // clears the shared bit: forcerelay is no longer held
    EXPECT_FALSE(HasPermission(flags, NetPermissionFlags::ForceRelay));
    AddPermission(flags, NetPermissionFlags::ForceRelay);
    EXPECT_TRUE(HasPermission(flags, NetPermissionFlags::ForceRelay));

    const auto& help = PermissionHelpTexts();
    // One more text than the eight names reported for All: forceinbound has a help text but is not
    // reported.
    ASSERT_EQ(help.size(), 9u);
    EXPECT_EQ(help.front(), "bloomfilter (allow requesting BIP37 filtered blocks and transactions)");
    EXPECT_EQ(help.back(), "forceinbound (when connections are full, attempt to evict a random unprotected inbound "
                           "peer to open a slot; implies noban)");
}
