#include <wallet/create_transaction.h>

#include <policy/policy.h>
#include <script/script.h>
#include <serialize.h>
#include <util/translation.h>

namespace wallet {

namespace {

CTxOut RecipientTxOut(const PaymentRecipient& recipient)
{
    return CTxOut{recipient.amount, ScriptForDestination(recipient.destination)};
}

} // namespace

int64_t RecipientOutputSize(const PaymentRecipient& recipient)
{
    const CScript script{ScriptForDestination(recipient.destination)};
    return 8 + int64_t{CompactSizeLength(script.size())} + int64_t(script.size());
}

bool IsDustRecipient(const PaymentRecipient& recipient, const CFeeRate& dust_feerate)
{
    return IsDustOutput(RecipientTxOut(recipient), dust_feerate);
}

util::Result<CreatedTransaction> CreateTransactionInternal(CWallet&, const std::vector<PaymentRecipient>&,
                                                           std::optional<unsigned int>, const CoinControlOptions&,
                                                           bool)
{
    return util::ResultError{bilingual_str::FromPlainText("not built yet")};
}

util::Result<CreatedTransaction> CreateTransactionBestOf(CWallet& wallet,
                                                         const std::vector<PaymentRecipient>& recipients,
                                                         std::optional<unsigned int> change_pos,
                                                         const CoinControlOptions& coin_control, bool sign)
{
    return CreateTransactionInternal(wallet, recipients, change_pos, coin_control, sign);
}

util::Result<CreatedTransaction> FundTransactionInputs(CWallet&, const CMutableTransaction&,
                                                       const std::vector<PaymentRecipient>&,
                                                       std::optional<unsigned int>, bool, CoinControlOptions&)
{
    return util::ResultError{bilingual_str::FromPlainText("not built yet")};
}

void SetAntiFeeSnipingIfUnset(const CWallet&, CMutableTransaction&) {}

} // namespace wallet
