#!/usr/bin/env python3
"""What a wallet has received, per address and per label, every reply checked against its documented shape: a
payment from one daemon's wallet to the other's, listed once confirmed with its txid; the empty addresses and labels
that include_empty adds; the address filter and its refusal; a label summing its addresses; and an immature
coinbase counted only when asked for."""

from framework.wallet_rpc import WalletRpcTestCase, units
from framework.test_framework import main
from framework.util import wait_until


class WalletReceivedTest(WalletRpcTestCase):
    def test_received_by_address_and_label_on_the_receiving_daemon(self):
        node_a, rpc_a, a = self.funded_node()
        _, rpc_b = self.connected_wallet_node(node_a, rpc_a)
        address = rpc_b.call("getnewaddress", "", "bech32")
        txid = a.call("sendtoaddress", address, 1.5)
        wait_until(lambda: rpc_b.call("listreceivedbyaddress", 0) != [], timeout=60, what="the payment at B")
        # Unconfirmed: only minconf 0 counts it, at depth 0.
        self.assertEqual(rpc_b.call("listreceivedbyaddress"), [])
        self.assertEqual(rpc_b.call("listreceivedbyaddress", 0)[0]["confirmations"], 0)

        self.wait_wallet_at(rpc_b, rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))[0])
        listing = rpc_b.call("listreceivedbyaddress")
        self.assertEqual(listing, [{"address": address, "amount": listing[0]["amount"], "confirmations": 1,
                                    "label": "", "txids": [txid]}])
        self.assertEqual(list(listing[0]), ["address", "amount", "confirmations", "label", "txids"])
        self.assertEqual(units(listing[0]["amount"]), units(1.5))

        # Addresses handed out with labels but never paid come in only with include_empty.
        shop = rpc_b.call("getnewaddress", "shop")
        rent = rpc_b.call("getnewaddress", "rent")
        self.assertEqual(rpc_b.call("listreceivedbyaddress"), listing)
        with_empty = {entry["address"]: entry for entry in rpc_b.call("listreceivedbyaddress", 1, True)}
        self.assertEqual(set(with_empty), {address, shop, rent})
        for empty, label in ((shop, "shop"), (rent, "rent")):
            self.assertEqual(with_empty[empty], {"address": empty, "amount": 0, "confirmations": 0,
                                                 "label": label, "txids": []})

        # The filter names one address; an empty one is none; a text that is no address is refused.
        self.assertEqual(rpc_b.call("listreceivedbyaddress", 1, True, False, shop), [with_empty[shop]])
        self.assertEqual(len(rpc_b.call("listreceivedbyaddress", 1, True, False, "")), 3)
        self.assert_rpc_error(-4, "address_filter parameter was invalid", "listreceivedbyaddress", 1, False, False,
                              "x", rpc=rpc_b)

        # A second address of the label "shop" is paid twice in one block: the label sums both payments and the
        # confirmations of its latest; the paid-once label "" stays as it was.
        shop2 = rpc_b.call("getnewaddress", "shop", "bech32")
        a.call("sendmany", "", {shop: 0.25, shop2: 0.5})
        a.call("sendtoaddress", shop2, 0.125)
        wait_until(lambda: rpc_a.call("getmempoolinfo")["size"] == 2, timeout=60, what="both payments at A")
        self.wait_wallet_at(rpc_b, rpc_a.call("generatetoaddress", 1, a.call("getnewaddress"))[0])
        labels = rpc_b.call("listreceivedbylabel")
        self.assertEqual([entry["label"] for entry in labels], ["", "shop"])
        self.assertEqual(list(labels[1]), ["amount", "confirmations", "label"])
        self.assertEqual(units(labels[1]["amount"]), units(0.875))
        self.assertEqual(labels[1]["confirmations"], 1)
        self.assertEqual(labels[0]["confirmations"], 2)
        self.assertEqual(units(labels[0]["amount"]), units(1.5))
        shop2_entry = rpc_b.call("listreceivedbyaddress", 1, False, False, shop2)[0]
        self.assertEqual(len(shop2_entry["txids"]), 2)
        # "rent" has no payments: listed with include_empty only.
        self.assertEqual([entry["label"] for entry in rpc_b.call("listreceivedbylabel", 1, True)], ["", "rent", "shop"])

    def test_an_immature_coinbase_counts_only_when_asked_for(self):
        _, rpc = self.start_node_with_rpc(["-rpcdoccheck=1"])
        rpc.call("createwallet", "m")
        address = rpc.call("getnewaddress", "mined")
        rpc.call("generatetoaddress", 2, address)
        self.assertEqual(rpc.call("listreceivedbyaddress"), [])
        self.assertEqual(rpc.call("listreceivedbylabel"), [])
        entry = rpc.call("listreceivedbyaddress", 1, False, False, None, True)[0]
        self.assertEqual((entry["address"], entry["confirmations"], len(entry["txids"])), (address, 1, 2))
        by_label = rpc.call("listreceivedbylabel", 1, False, False, True)
        self.assertEqual([(e["label"], e["amount"]) for e in by_label], [("mined", entry["amount"])])


if __name__ == "__main__":
    main()
