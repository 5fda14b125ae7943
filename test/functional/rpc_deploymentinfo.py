#!/usr/bin/env python3
"""getdeploymentinfo end to end on regtest (signalling window 120, threshold 90): testdummy through "started" with
its statistics and signalling string (the block assembler signals), "possible" false after blocks that do not
signal (-blockversion), then "locked_in" and "active"; a buried deployment moved by -testactivationheight; the
flag-day entry at genesis; a side-branch header; the argument errors."""


from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.wallet import MiniWallet

WINDOW = 120
THRESHOLD = 90
QUIET_VERSION = 0x20000000  # the version-bits top bits without testdummy's bit 28
NODE_ARGS = ["-rpcdoccheck=1", "-testactivationheight=csv@200"]


class DeploymentInfoTest(OrrindelTestCase):
    def start(self, node, extra_args=()):
        before = len(node.read_debug_log())
        node.start(list(extra_args))
        node.wait_started(since=before)
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def generate_to(self, rpc, height):
        address = MiniWallet(rpc).address
        while rpc.call("getblockcount") < height:
            rpc.call("generatetoaddress", min(100, height - rpc.call("getblockcount")), address)

    def dummy_at(self, rpc, height):
        return rpc.call("getdeploymentinfo", rpc.call("getblockhash", height))["deployments"]["testdummy"]

    def assert_rpc_error(self, rpc, code, message, method, *params):
        with self.assertRaises(RPCError) as ctx:
            rpc.call(method, *params)
        self.assertEqual((ctx.exception.error["code"], ctx.exception.error["message"]), (code, message))

    def test_deployments(self):
        node = self.add_node(NODE_ARGS)
        rpc = self.start(node)
        genesis_hash = rpc.call("getblockhash", 0)
        genesis = rpc.call("getdeploymentinfo")
        self.assertEqual(rpc.call("getdeploymentinfo", None), genesis)
        self.assertEqual((genesis["hash"], genesis["height"]), (genesis_hash, 0))
        deployments = genesis["deployments"]
        self.assertEqual(list(deployments), ["bip34", "bip66", "bip65", "csv", "segwit", "testdummy", "reduced_data"])
        self.assertNotIn("taproot", deployments)  # never starts on regtest
        self.assertEqual(deployments["reduced_data"], {"type": "flagday", "active": True})
        self.assertEqual(deployments["segwit"], {"type": "buried", "active": True, "height": 1})
        self.assertEqual(deployments["testdummy"]["bip9"]["status"], "defined")

        # Period 1 (heights 120-239) starts signalling; every assembled block signals.
        self.generate_to(rpc, 125)
        info = rpc.call("getdeploymentinfo")
        self.assertEqual((info["height"], info["hash"]), (125, rpc.call("getbestblockhash")))
        dummy = info["deployments"]["testdummy"]
        self.assertEqual(dummy["type"], "bip9")
        self.assertFalse(dummy["active"])
        bip9 = dummy["bip9"]
        self.assertEqual((bip9["status"], bip9["since"], bip9["status_next"], bip9["bit"]), ("started", 120, "started", 28))
        self.assertEqual(bip9["statistics"], {"period": WINDOW, "period_start": 120, "elapsed": 6, "count": 6,
                                              "threshold": THRESHOLD, "possible": True})
        self.assertEqual(bip9["signalling"], "######")
        first = self.dummy_at(rpc, 120)["bip9"]
        self.assertEqual((first["statistics"]["elapsed"], first["statistics"]["period_start"], first["signalling"]),
                         (1, 120, "#"))

        # csv moved to 200: its rules hold from the block after 199.
        self.generate_to(rpc, 199)
        csv = [rpc.call("getdeploymentinfo", rpc.call("getblockhash", h))["deployments"]["csv"] for h in (198, 199)]
        self.assertEqual(csv, [{"type": "buried", "active": False, "height": 200},
                               {"type": "buried", "active": True, "height": 200}])

        # Blocks that do not signal (heights 200 on): once more of the period failed than it can spare (30 of 120),
        # activation is impossible.
        self.assertEqual(node.stop(), 0)
        rpc.close()
        rpc = self.start(node, [f"-blockversion={QUIET_VERSION}"])
        self.generate_to(rpc, 239)
        self.assertEqual(self.dummy_at(rpc, 229)["bip9"]["statistics"]["possible"], True)
        late = self.dummy_at(rpc, 230)["bip9"]
        self.assertEqual((late["statistics"]["elapsed"], late["statistics"]["count"], late["statistics"]["possible"]),
                         (111, 80, False))
        last = rpc.call("getdeploymentinfo")["deployments"]["testdummy"]["bip9"]
        self.assertEqual(last["signalling"], "#" * 80 + "-" * 40)
        self.assertEqual((last["status"], last["status_next"]), ("started", "started"))

        # A whole period of signalling blocks locks the deployment in, and the period after activates it.
        self.assertEqual(node.stop(), 0)
        rpc.close()
        rpc = self.start(node)
        self.generate_to(rpc, 359)
        self.assertEqual(self.dummy_at(rpc, 359)["bip9"]["status_next"], "locked_in")
        self.generate_to(rpc, 400)
        locked = self.dummy_at(rpc, 400)
        self.assertFalse(locked["active"])
        self.assertNotIn("height", locked)
        self.assertEqual((locked["bip9"]["status"], locked["bip9"]["since"]), ("locked_in", 360))
        self.assertEqual(locked["bip9"]["statistics"], {"period": WINDOW, "period_start": 360, "elapsed": 41,
                                                        "count": 41})
        self.assertEqual((locked["bip9"]["bit"], locked["bip9"]["signalling"]), (28, "#" * 41))
        self.generate_to(rpc, 480)
        self.assertEqual(self.dummy_at(rpc, 479)["active"], True)  # the next block enforces the rules
        active = rpc.call("getdeploymentinfo")["deployments"]["testdummy"]
        self.assertEqual((active["active"], active["height"], active["bip9"]["status"]), (True, 480, "active"))
        self.assertNotIn("height_end", active)
        for absent in ("bit", "statistics", "signalling"):
            self.assertNotIn(absent, active["bip9"])

        # A header of a side branch, mined elsewhere, is reported at its own height.
        other = self.add_node(NODE_ARGS)
        other_rpc = self.start(other)
        side_hash = other_rpc.call("generatetoaddress", 1, MiniWallet(other_rpc).address)[0]
        rpc.call("submitheader", other_rpc.call("getblockheader", side_hash, False))
        side = rpc.call("getdeploymentinfo", side_hash)
        self.assertEqual((side["hash"], side["height"]), (side_hash, 1))
        self.assertEqual(side["deployments"]["testdummy"]["bip9"]["status"], "defined")
        self.assertEqual(rpc.call("getdeploymentinfo", genesis_hash)["deployments"]["reduced_data"],
                         {"type": "flagday", "active": True})

        self.assert_rpc_error(rpc, -5, "Block not found", "getdeploymentinfo", "ab" * 32)
        self.assert_rpc_error(rpc, -8, "blockhash must be of length 64 (not 2, for 'ab')", "getdeploymentinfo", "ab")
        self.assert_rpc_error(rpc, -8, f"blockhash must be hexadecimal string (not '{'z' * 64}')",
                              "getdeploymentinfo", "z" * 64)


if __name__ == "__main__":
    main()
