#!/usr/bin/env python3
"""Importing descriptors with "importdescriptors" and listing them with "listdescriptors", end to end with every
reply checked against its documented shape (-rpcdoccheck=1): a watch-only wallet built from a funded wallet's
public receive descriptor sees that wallet's coins and keeps the descriptor over a restart; a request's refusal
stays inside a successful reply while a malformed call imports nothing; and on a pruned node a rescan that cannot
read the pruned blocks turns the request into a failure that names pruning."""

import hashlib
import hmac
import os
import sys

from framework.rpc import PathClient, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet, base58check
from framework.wallet_rpc import wallet_state

# A secret share (threshold 0, identifier "test") and the 16 seed bytes its payload spells.
SECRET_SHARE = "ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw"
SEED = bytes.fromhex("318c6318c6318c6318c6318c6318c631")
REGTEST_EXT_SECRET_PREFIX = bytes([0x04, 0x35, 0xfc, 0xe4])
LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."


def master_xprv(seed):
    """The extended private key text of the seed's BIP 32 master key on the test networks."""
    digest = hmac.new(b"Vellnor seed", seed, hashlib.sha512).digest()
    return base58check(REGTEST_EXT_SECRET_PREFIX + bytes([0]) + bytes(4) + bytes(4) + digest[32:] + b"\0" +
                       digest[:32])

PRUNING_TEXT = (" This error could be caused by pruning or data corruption (see orrindeld log for details) and could "
                "be dealt with by downloading and rescanning the relevant blocks (see -reindex option and "
                "rescanblockchain RPC).")


class WalletImportDescriptorsTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start(self, node, args):
        since = len(node.read_debug_log())
        node.start(args)
        node.wait_started(since=since)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def wcall(self, wallet, method, *params):
        return self.rpc.call(method, *params, path=f"/wallet/{wallet}")

    def receive_descriptor(self, wallet, prefix="wpkh("):
        for entry in self.wcall(wallet, "listdescriptors")["descriptors"]:
            if entry["desc"].startswith(prefix) and entry["active"] and not entry["internal"]:
                return entry["desc"]
        self.fail(f"no active {prefix} receive descriptor in {wallet}")

    def test_a_watch_only_copy_of_a_funded_wallet_sees_its_coins_and_survives_a_restart(self):
        node = self.add_node()
        # A key pool of one keeps the look-ahead inside the imported range, so the range listed is the one imported.
        args = ["-rpcdoccheck=1", "-keypool=1"]
        self.rpc = self.start(node, args)
        self.rpc.call("createwallet", "funded")
        address = self.wcall("funded", "getnewaddress", "", "bech32")
        self.rpc.call("generatetoaddress", 101, address)
        desc = self.receive_descriptor("funded")

        self.rpc.call("createwallet", "watch", True, True)
        self.assertEqual(self.wcall("watch", "listdescriptors"), {"wallet_name": "watch", "descriptors": []})
        request = {"desc": desc, "timestamp": 0, "active": True, "range": [0, 20]}
        self.assertEqual(self.wcall("watch", "importdescriptors", [request]), [{"success": True}])
        self.assertEqual(self.wcall("watch", "getbalance"), self.wcall("funded", "getbalance"))

        # Without private keys the copy can only propose a payment: a PSBT to be signed elsewhere, nothing stored.
        # The change goes to an address of the imported descriptor itself.
        watch = PathClient(self.rpc, "/wallet/watch")
        change = self.rpc.call("deriveaddresses", desc, [5, 5])[0]
        payee = self.wcall("funded", "getrawchangeaddress")
        before = wallet_state(watch)
        reply = watch.call("send", [{payee: 1}], None, "unset", 10, {"change_address": change})
        self.assertFalse(reply["complete"])
        self.assertNotIn("txid", reply)
        outputs = self.rpc.call("decodepsbt", reply["psbt"])["tx"]["vout"]
        self.assertEqual(sorted(o["scriptPubKey"]["address"] for o in outputs), sorted([payee, change]))
        self.assertEqual(wallet_state(watch), before)

        # The rescan saw index 0 paid, so the next index to hand out moved past it.
        expected = {"desc": desc, "timestamp": 1, "active": True, "internal": False, "range": [0, 20], "next": 1,
                    "next_index": 1}
        listed = self.wcall("watch", "listdescriptors")["descriptors"]
        self.assertEqual(listed, [expected])
        # A descriptor without private keys has no private form.
        self.assert_rpc_error(-4, "Can't get descriptor string.", "listdescriptors", True,
                              rpc=PathClient(self.rpc, "/wallet/watch"))

        self.assertEqual(node.stop(), 0)
        self.rpc = self.start(node, args)
        self.rpc.call("loadwallet", "watch")
        self.assertEqual(self.wcall("watch", "listdescriptors")["descriptors"], [expected])

    def test_a_widening_that_cannot_be_stored_leaves_the_range_the_file_holds(self):
        node = self.add_node()
        args = ["-rpcdoccheck=1", "-keypool=1"]
        self.rpc = self.start(node, args)
        self.rpc.call("createwallet", "hard", False, True)
        # Hardened indexes: the wallet stores what each one derives, so a wider range means many new records.
        text = f"wpkh({master_xprv(SEED)}/1h/*h)"
        desc = text + "#" + self.rpc.call("getdescriptorinfo", text)["checksum"]
        narrow = {"desc": desc, "timestamp": "now", "range": [0, 5]}
        self.assertEqual(self.wcall("hard", "importdescriptors", [narrow]), [{"success": True}])
        listed = self.wcall("hard", "listdescriptors")["descriptors"]
        self.assertEqual([entry["range"] for entry in listed], [[0, 5]])
        far = self.rpc.call("deriveaddresses", desc, [3000, 3000])[0]
        self.assertEqual(node.stop(), 0)

        # Restarted with a ceiling on the size of every file it writes, somewhat above the wallet's: the widening's
        # records do not fit. The log starts afresh below it.
        wallet_file = os.path.join(node.chain_dir, "wallets", "hard", "wallet.dat")
        limit = os.path.getsize(wallet_file) + 128 * 1024
        os.remove(node.debug_log_path)
        wrapper = os.path.join(self.tmpdir, "limited-orrindeld")
        with open(wrapper, "w") as f:
            f.write(f"#!{sys.executable}\n"
                    "import os, resource, signal, sys\n"
                    "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                    f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))\n"
                    f"os.execv({node.binary!r}, [{node.binary!r}] + sys.argv[1:])\n")
        os.chmod(wrapper, 0o700)
        binary, node.binary = node.binary, wrapper
        self.rpc = self.start(node, args)
        node.binary = binary
        self.rpc.call("loadwallet", "hard")
        wide = {"desc": desc, "timestamp": "now", "range": [0, 4000]}
        self.assertEqual(self.wcall("hard", "importdescriptors", [wide]),
                         [{"success": False, "error": {"code": -4, "message": f"Could not add descriptor '{desc}'"}}])
        # In memory as in the file: the range imported before, and no address of the wider one.
        self.assertEqual(self.wcall("hard", "listdescriptors")["descriptors"], listed)
        self.assertFalse(self.wcall("hard", "getaddressinfo", far)["ismine"])
        self.assertEqual(node.stop(), 0)

        self.rpc = self.start(node, args)
        self.rpc.call("loadwallet", "hard")
        self.assertEqual(self.wcall("hard", "listdescriptors")["descriptors"], listed)
        self.assertFalse(self.wcall("hard", "getaddressinfo", far)["ismine"])
        # Without the ceiling the same widening is stored.
        self.assertEqual(self.wcall("hard", "importdescriptors", [wide]), [{"success": True}])
        self.assertTrue(self.wcall("hard", "getaddressinfo", far)["ismine"])
        self.assertGreater(os.path.getsize(wallet_file), limit)

    def test_request_errors_stay_in_the_reply_and_a_malformed_call_imports_nothing(self):
        self.rpc = self.start(self.add_node(), ["-rpcdoccheck=1", "-keypool=1000"])
        self.rpc.call("createwallet", "funded")
        self.rpc.call("createwallet", "watch", True, True)
        desc = self.receive_descriptor("funded")
        unranged = self.rpc.call("getdescriptorinfo", "addr(" + self.wcall("funded", "getnewaddress", "", "bech32")
                                 + ")")["descriptor"]
        self.assertEqual(self.wcall("watch", "importdescriptors",
                                    [{"desc": desc, "timestamp": "now", "range": [0, 20]}]), [{"success": True}])
        # The daemon's default key pool of 1000 widened the range at once.
        self.assertEqual(self.wcall("watch", "listdescriptors")["descriptors"][0]["range"], [0, 999])

        reply = self.wcall("watch", "importdescriptors", [
            {"desc": desc.split("#")[0], "timestamp": 0},
            {"desc": unranged, "timestamp": 0, "active": True},
            {"desc": desc, "timestamp": 0, "range": [0, 1000000]},
            {"desc": desc, "timestamp": 0, "range": [2147483000, 2147483647]},
            {"desc": desc, "timestamp": 0, "range": [0, 10]},
        ])
        errors = [(r["success"], r["error"]["code"], r["error"]["message"]) for r in reply]
        self.assertEqual(errors, [
            (False, -5, "Missing checksum"),
            (False, -8, "Active descriptors must be ranged"),
            (False, -8, "Range is too large"),
            (False, -8, "End of range is too high"),
            (False, -8, "new range must include current range = [0,999]"),
        ])

        before = self.wcall("watch", "listdescriptors")
        good = {"desc": unranged, "timestamp": 0}
        self.assert_rpc_error(-3, "JSON value of type string is not of expected type array", "importdescriptors",
                              [good], ["ms10testsxxxxxxxxxxxxxxxxxxxxxxxxxx4nzvca9cmczlw"], rpc=PathClient(self.rpc, "/wallet/watch"))
        self.assert_rpc_error(-3, "Missing required timestamp field for key", "importdescriptors",
                              [good, {"desc": unranged}], rpc=PathClient(self.rpc, "/wallet/watch"))
        self.assertEqual(self.wcall("watch", "listdescriptors"), before)

    def test_a_codex32_seed_supplies_the_private_keys_of_its_master_key(self):
        self.rpc = self.start(self.add_node(), ["-rpcdoccheck=1"])
        self.rpc.call("createwallet", "keys", False, True)
        keys = PathClient(self.rpc, "/wallet/keys")
        private_text = "wpkh(" + master_xprv(SEED) + "/84h/1h/0h/0/*)"
        info = self.rpc.call("getdescriptorinfo", private_text)
        public = info["descriptor"]
        self.assertNotIn("prv", public)
        request = [{"desc": public, "timestamp": "now", "range": [0, 3]}]

        self.assertEqual(keys.call("importdescriptors", request)[0]["error"]["message"],
                         "Cannot expand descriptor. Probably because of hardened derivations without private keys "
                         "provided")
        self.assertEqual(keys.call("importdescriptors", request, [[SECRET_SHARE]]), [{"success": True}])
        listed = [d["desc"] for d in keys.call("listdescriptors", True)["descriptors"]]
        self.assertEqual(listed, [private_text + "#" + info["checksum"]])

        self.rpc.call("encryptwallet", "pw", path="/wallet/keys")
        self.assert_rpc_error(-13, LOCKED, "importdescriptors", request, [[SECRET_SHARE]], rpc=keys)
        self.assert_rpc_error(-13, LOCKED, "listdescriptors", True, rpc=keys)

    def test_a_rescan_over_pruned_blocks_fails_the_request_with_the_pruning_text(self):
        self.rpc = self.start(self.add_node(), ["-rpcdoccheck=1", "-prune=1", "-fastprune"])
        self.rpc.call("createwallet", "funded")
        address = MiniWallet(self.rpc).address
        while self.rpc.call("getblockcount") < 700:
            self.rpc.call("generatetoaddress", 100, address)
        self.assertGreater(self.rpc.call("pruneblockchain", 300), 0)
        self.rpc.call("createwallet", "watch", True, True)
        desc = self.receive_descriptor("funded")

        reply = self.wcall("watch", "importdescriptors", [{"desc": desc, "timestamp": 0, "range": [0, 5]}])
        self.assertEqual(list(reply[0]), ["success", "error"])
        self.assertFalse(reply[0]["success"])
        self.assertEqual(reply[0]["error"]["code"], -1)
        message = reply[0]["error"]["message"]
        self.assertTrue(message.startswith("Rescan failed for descriptor with timestamp 0. There was an error reading "
                                           "a block from time "), message)
        self.assertTrue(message.endswith(PRUNING_TEXT), message)


if __name__ == "__main__":
    main()
