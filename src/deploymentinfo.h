#ifndef ORRINDEL_DEPLOYMENTINFO_H
#define ORRINDEL_DEPLOYMENTINFO_H

#include <consensus/params.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

/** The name and block-template treatment of one version-bits deployment. */
struct VBDeploymentInfo {
    /** Name shown by the deployment RPCs and accepted by the regtest options. */
    const char* name;
    /** The block-template RPC may apply the rule without the client asking for it. */
    bool gbt_force;
};

/** One entry per version-bits deployment, indexed by Consensus::DeploymentIndex. */
extern const std::array<VBDeploymentInfo, Consensus::MAX_VERSION_BITS_DEPLOYMENTS> VersionBitsDeploymentInfo;

/** The display name of a buried deployment ("bip34", "bip65", "bip66", "csv", "segwit"); any other value stops the
 *  process (assertion). */
std::string BuriedDeploymentName(Consensus::BuriedDeployment dep);

/** The name of a version-bits deployment, which must be valid (assertion). */
std::string DeploymentName(Consensus::DeploymentIndex dep);

/**
 * The buried deployment accepted under a name by the regtest options: "bip34", "cltv" (bip65), "dersig" (bip66),
 * "csv" or "segwit", compared exactly; nothing for any other text. The accepted names of bip65 and bip66 are not
 * their display names.
 */
std::optional<Consensus::BuriedDeployment> BuriedDeploymentFromName(std::string_view name);

#endif // ORRINDEL_DEPLOYMENTINFO_H
