// A command that shows a transaction with an undo record that does not cover its inputs fails with the internal-check
// error code instead of reading past the record.

#include <core_io.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/script.h>
#include <undo.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <string>

namespace tx_json_request_tests {

TEST(TxJsonRequest, ShortUndoRecordFailsTheRequestWithCodeMinusOne)
{
    CMutableTransaction mtx;
    // Two inputs are needed so that a record with a single entry is short by one without being
    // empty.
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 1});
    CScript anyone;
    anyone.AppendOpcode(OP_TRUE);
    mtx.vout.emplace_back(10, anyone);
    const CTransaction tx{mtx};
    CTxUndo undo;
    undo.vprevout.emplace_back(CTxOut{100, anyone}, 1, false);

    const CRPCCommand show{"test", "showtx",
                           [&](const JSONRPCRequest&, JsonValue& result, bool) {
                               result = JsonValue{JsonValue::Object};
                               // The lambda captures tx and undo by reference, so the entry
                               // appended further down is seen by this same command.
                               TxToUniv(tx, uint256{}, result, true, &undo, TxVerbosity::SHOW_PREVOUT_DETAILS);
                               return true;
                           },
                           {}, 1};
    JSONRPCRequest request;
    request.method = "showtx";
    request.params = JsonValue{JsonValue::Array};
    JsonValue result;
    try {
        ExecuteRPCCommand(show, request, result, true);
        // Reached only when nothing was thrown; it records a failure and does not enter the catch
        // block.
        ADD_FAILURE() << "no error";
    } catch (const JsonValue& error) {
        EXPECT_EQ(error["code"].AsInt<int>(), -1);
        // The message quotes the failed condition, so rewording that check in the code breaks this
        // line.
        EXPECT_NE(error["message"].get_str().find("undo->vprevout.size() >= tx.vin.size()"), std::string::npos)
            << error["message"].get_str();
    }

    undo.vprevout.emplace_back(CTxOut{100, anyone}, 1, false);
    EXPECT_TRUE(ExecuteRPCCommand(show, request, result, true));
    // Two spent outputs of 100 minus one output of 10 leave 190 units, written with eight
    // decimals.
    EXPECT_EQ(result["fee"].WriteJson(), "0.00000190");
}

} // namespace tx_json_request_tests
