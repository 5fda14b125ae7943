#!/usr/bin/env python3
"""The utility commands end to end, over the mini wallet's key: its addresses from descriptors, message signatures
made with its private-key text and verified against its three key-hash addresses, the published BIP 322 proof that
this chain refuses, address validation, multisignature addresses and descriptor expansion, and bad input that is
refused with its exact error while the node keeps serving."""

import json
import os

from framework.test_framework import OrrindelTestCase, main
from framework.wallet import BECH32_CHARSET, MiniWallet, segwit_v0_address, wif, with_descriptor_checksum

DATA = os.environ.get("ORRINDEL_TEST_DATA") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
MAIN_SECRET_PREFIX = 164
NOT_RECEIVABLE = ("This address cannot receive payments on this network: outputs may pay only to P2WPKH and ML-DSA "
                  "scripts")


def witness_program(address):
    """The program of a version-0 Bech32 address of any network (checksum not checked)."""
    data = [BECH32_CHARSET.index(c) for c in address[address.rindex("1") + 1:-6]]
    acc = bits = 0
    program = bytearray()
    for value in data[1:]:
        acc = (acc << 5) | value
        bits += 5
        if bits >= 8:
            bits -= 8
            program.append((acc >> bits) & 0xFF)
    return bytes(program)


class UtilCommandsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node, self.rpc = self.start_node_with_rpc(["-upnp=0"])
        self.wallet = MiniWallet(self.rpc)
        self.pubkey = self.wallet.pubkey.hex()

    def derive(self, descriptor, *args):
        return self.rpc.call("deriveaddresses", with_descriptor_checksum(descriptor), *args)

    def test_signatures_of_the_wallet_key_verify_for_its_addresses(self):
        p2wpkh = self.derive(f"wpkh({self.pubkey})")[0]
        # The node's descriptor expansion and the mini wallet's own encoding agree.
        self.assertEqual(p2wpkh, self.wallet.address)
        addresses = [p2wpkh, self.derive(f"pkh({self.pubkey})")[0], self.derive(f"sh(wpkh({self.pubkey}))")[0]]
        message = "Orrindel message signing"
        signature = self.rpc.call("signmessagewithprivkey", wif(self.wallet.secret), message)
        for address in addresses:
            self.assertIs(self.rpc.call("verifymessage", address, signature, message), True, address)
            self.assertIs(self.rpc.call("verifymessage", address, signature, message + "!"), False, address)
        self.assert_rpc_error(-3, "Malformed base64 encoding", "verifymessage", p2wpkh, "not*base64", message)
        self.assert_rpc_error(-5, "Invalid address", "verifymessage", "x", signature, message)
        self.assert_rpc_error(-5, "Invalid private key", "signmessagewithprivkey",
                              wif(self.wallet.secret, MAIN_SECRET_PREFIX), message)
        self.assertGreaterEqual(self.rpc.call("getblockcount"), 0)

    def test_published_simple_proof_signs_the_classic_digest(self):
        with open(os.path.join(DATA, "bip-0322-basic-test-vectors.json")) as f:
            first = json.load(f)["simple"][0]
        address = segwit_v0_address(witness_program(first["address"]))
        proof = first["bip322_signatures"][0]
        self.assertTrue(proof.startswith("smp"))
        self.assertIs(self.rpc.call("verifymessage", address, proof[3:], first["message"]), False)

    def test_address_and_multisig_commands(self):
        invalid = self.rpc.call("validateaddress", "x")
        self.assertEqual(list(invalid), ["isvalid", "error_locations", "error"])
        self.assertIs(invalid["isvalid"], False)
        shown = self.rpc.call("validateaddress", self.wallet.address)
        self.assertEqual(shown, {"isvalid": True, "address": self.wallet.address,
                                 "scriptPubKey": self.wallet.script.hex(), "isscript": False, "iswitness": True,
                                 "witness_version": 0, "witness_program": self.wallet.key_hash.hex()})
        self.assert_rpc_error(-8, "Unknown address type 'legacy'", "validateaddress", self.wallet.address, "legacy")

        other = MiniWallet(self.rpc, secret=2).pubkey.hex()
        made = self.rpc.call("createmultisig", 2, [self.pubkey, other])
        self.assertEqual(made["redeemScript"], "5221" + self.pubkey + "21" + other + "52ae")
        self.assertEqual(made["descriptor"], with_descriptor_checksum(f"sh(multi(2,{self.pubkey},{other}))"))
        self.assertEqual(made["warnings"], [NOT_RECEIVABLE])
        self.assertIs(self.rpc.call("validateaddress", made["address"])["isscript"], True)
        sorted_made = self.rpc.call("createmultisig", 1, [other, self.pubkey], {"sort": True, "address_type": "bech32"})
        self.assertEqual(sorted_made["redeemScript"], "5121" + self.pubkey + "21" + other + "52ae")
        self.assertEqual(sorted_made["warnings"], [NOT_RECEIVABLE])
        self.assertTrue(sorted_made["address"].startswith("gvxrrt1q"))
        self.assert_rpc_error(-5, "createmultisig cannot create Dilithium multisig addresses", "createmultisig", 2,
                              [self.pubkey, other], "mldsa44")
        self.assert_rpc_error(-8, "Number of keys involved in the multisignature address creation > 20\n"
                              "Reduce the number", "createmultisig", 1, [self.pubkey] * 21)
        self.assert_rpc_error(-8, "a multisignature address must require at least one key to redeem",
                              "createmultisig", 0, [self.pubkey])
        self.assertGreaterEqual(self.rpc.call("getblockcount"), 0)

    def test_descriptor_commands(self):
        info = self.rpc.call("getdescriptorinfo", f"combo({self.pubkey})")
        self.assertEqual(info["descriptor"], with_descriptor_checksum(f"combo({self.pubkey})"))
        self.assertEqual(info["checksum"], with_descriptor_checksum(f"combo({self.pubkey})")[-8:])
        self.assertEqual((info["isrange"], info["issolvable"], info["hasprivatekeys"]), (False, True, False))
        # combo() expands to the bare key too, which has no address: only its three key-hash forms come back.
        combo = self.derive(f"combo({self.pubkey})")
        self.assertEqual(len(combo), 3)
        self.assertIn(self.wallet.address, combo)
        self.assert_rpc_error(-5, "Missing checksum", "deriveaddresses", f"wpkh({self.pubkey})")
        self.assertEqual(self.rpc.call("deriveaddresses", f"wpkh({self.pubkey})", None, {"require_checksum": False}),
                         [self.wallet.address])
        self.assert_rpc_error(-8, "Range should not be specified for an un-ranged descriptor", "deriveaddresses",
                              with_descriptor_checksum(f"wpkh({self.pubkey})"), 0)
        self.assert_rpc_error(-5, "Descriptor does not have a corresponding address", "deriveaddresses",
                              with_descriptor_checksum(f"pk({self.pubkey})"))
        self.assertGreaterEqual(self.rpc.call("getblockcount"), 0)


if __name__ == "__main__":
    main()
