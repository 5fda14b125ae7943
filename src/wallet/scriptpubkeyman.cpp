/*
 * Compares signature-hash types and supplies the fallback answers of a key manager that lacks a
 * capability. The fallbacks touch neither the storage nor the signals, take no lock and leave
 * output arguments as the caller set them, so a caller must go by the returned value alone. A
 * derived manager replaces them one at a time, and an operation it does not override keeps
 * answering from here.
 */
#include <wallet/scriptpubkeyman.h>

#include <coins.h>
#include <psbt.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <util/time.h>

namespace wallet {

bool SighashTypesAgree(int stored, int requested)
{
    const int flag{SIGHASH_UNIFIED};
    // With the bit stored, a requested 0 stands for SIGHASH_ALL: stored 0x21 admits 0, while
    // stored 0x23 does not. A requested 0x20 is not that case: it strips to 0 and agrees only with
    // a stored 0x20.
    if (stored & flag) {
        if (requested == 0) return (stored & ~flag) == SIGHASH_ALL;
        return (requested & ~flag) == (stored & ~flag);
    }
    // The mirror case, where only the request has the bit: stored 0 admits 0x21 but not 0x20.
    if (requested & flag) return (requested & ~flag) == (stored == 0 ? SIGHASH_ALL : stored);
    // No substitution for 0 here: stored 0 and requested SIGHASH_ALL disagree.
    return requested == stored;
}

util::Result<CTxDestination> ScriptPubKeyMan::GetNewDestination(OutputType)
{
    return util::ResultError{bilingual_str::FromPlainText("Not supported")};
}

OwnershipType ScriptPubKeyMan::IsMine(const CScript&) const { return ISMINE_NO; }

bool ScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial&) { return false; }

// False is a failure, even for a manager that has no keys to encrypt.
bool ScriptPubKeyMan::EncryptKeys(const CKeyingMaterial&, WalletBatch*) { return false; }

void ScriptPubKeyMan::UndoEncryptKeys(const CKeyingMaterial&) {}

util::Result<CTxDestination> ScriptPubKeyMan::AcquireReservedDestination(OutputType, bool, int64_t&, KeyPoolEntry&)
{
    return util::ResultError{bilingual_str::FromPlainText("Not supported")};
}

void ScriptPubKeyMan::CommitReservedDestination(int64_t, OutputType) {}

void ScriptPubKeyMan::ReleaseReservedDestination(int64_t, bool, const CTxDestination&) {}

bool ScriptPubKeyMan::TopUp(unsigned int) { return false; }

std::vector<MarkedDestination> ScriptPubKeyMan::MarkUnusedAddresses(const CScript&) { return {}; }

bool ScriptPubKeyMan::SetupKeyGeneration(bool) { return false; }

bool ScriptPubKeyMan::UsesHDDerivation() const { return false; }

bool ScriptPubKeyMan::CanProvideAddresses(bool) const { return false; }

// The one boolean fallback that reports success, so a manager with nothing to upgrade does not
// refuse; error stays untouched.
bool ScriptPubKeyMan::Upgrade(int, int, bilingual_str&) { return true; }

bool ScriptPubKeyMan::HasPrivateKeys() const { return false; }

bool ScriptPubKeyMan::HasEncryptedKeys() const { return false; }

void ScriptPubKeyMan::WipeCachedSecrets() {}

void ScriptPubKeyMan::OnDatabaseRewrite() {}

// A present value, not an empty optional, although the pool size below is 0.
std::optional<int64_t> ScriptPubKeyMan::OldestKeyPoolTime() const { return GetTimeSeconds(); }

unsigned int ScriptPubKeyMan::KeyPoolSize() const { return 0; }

int64_t ScriptPubKeyMan::FirstKeyTime() const { return 0; }

std::unique_ptr<KeyOriginMetadata> ScriptPubKeyMan::KeyMetadataFor(const CTxDestination&) const { return nullptr; }

std::unique_ptr<SigningProvider> ScriptPubKeyMan::SolvingProviderFor(const CScript&) const { return nullptr; }

bool ScriptPubKeyMan::CanProvideFor(const CScript&, SigningState&) { return false; }

bool ScriptPubKeyMan::SignInputs(CMutableTransaction&, const std::map<COutPoint, Coin>&, int,
                                 std::map<int, bilingual_str>&, std::optional<CAmount>*) const
{
    // False comes without any entry in the error map, so an empty map does not mean the inputs
    // were signed.
    return false;
}

MessageSigningResult ScriptPubKeyMan::SignMessageForDestination(MessageSignatureFormat, const std::string&,
                                                                const CTxDestination&, std::string&) const
{
    return MessageSigningResult::SIGNING_FAILED;
}

std::optional<PsbtErrorCode> ScriptPubKeyMan::FillPSBT(PartiallySignedTransaction&, const PrecomputedTransactionData&,
                                                       int, bool, bool, int*, bool, std::vector<bilingual_str>*) const
{
    // An error must be returned, since an empty optional would mean success.
    return PsbtErrorCode::UnsupportedPsbt;
}

uint256 ScriptPubKeyMan::ManagerId() const { return uint256{}; }

OutputScriptSet ScriptPubKeyMan::AllScriptPubKeys() const { return {}; }

} // namespace wallet
