#!/usr/bin/env python3
"""The node and signer commands end to end: locked-memory statistics, the debug-log category switches, the index
status without and with the indexes, the general information with and without a mock time, the help formats, the echo
commands, the regression-test clock controls (and their refusal on testnet4), and "enumeratesigners" over signer
programs the test writes: answers, failures, the descriptors a signer inherits and its argument vector.

"mockscheduler 900" makes the connection manager's 15-minute address dump run at once."""

import json
import os
import stat
import sys
import time

from framework.rpc import RPCError, node_rpc
from framework.test_framework import OrrindelTestCase, main
from framework.util import wait_until

CATEGORIES = ["addrman", "bench", "blockstorage", "cmpctblock", "coindb", "estimatefee", "http", "i2p", "ipc",
              "leveldb", "libevent", "mempool", "mempoolrej", "net", "proxy", "prune", "qt", "rand", "reindex", "rpc",
              "scan", "selectcoins", "tor", "txpackages", "txreconciliation", "validation", "walletdb", "zmq"]
MAX_MOCK = 9223372036
SHIFT_RANGE = "delta_time must be between 1 and 3600 seconds (1 hr)"

# The signer program: its behaviour comes from the file "mode" beside it, so one node serves every case.
SIGNER_SCRIPT = r'''#!{python}
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "mode")) as f:
    mode = f.read().strip()
if mode == "ok":
    print('[{{"fingerprint":"00000001","model":"m"}}]')
elif mode == "fail":
    print('[{{"fingerprint":"00000001"}}]')
    sys.stderr.write("boom\nsecond line\n")
    sys.exit(1)
elif mode == "nojson":
    print("x")
    print("[]")
elif mode == "short":
    print('[{{"fingerprint":"123"}}]')
elif mode == "repeat":
    print(json.dumps([{{"fingerprint": "00000001"}}, {{"fingerprint": "0000000A", "model": "b"}},
                      {{"fingerprint": "00000001", "model": "again"}}, {{"error": "never looked at"}}]))
elif mode == "error":
    print('[{{"fingerprint":"00000001"}},{{"error":"e"}}]')
elif mode == "notarray":
    print('{{"fingerprint":"00000001"}}')
elif mode == "empty":
    print("[]")
elif mode == "args":
    print(json.dumps([{{"fingerprint": "00000001", "model": "|".join(sys.argv[1:])}}]))
elif mode == "fds":
    open_fds = []
    for name in os.listdir("/proc/self/fd"):
        try:
            os.fstat(int(name))  # the listing's own descriptor is closed again by now
        except OSError:
            continue
        open_fds.append(int(name))
    print(json.dumps([{{"fingerprint": "00000001", "model": ",".join(str(fd) for fd in sorted(open_fds))}}]))
'''


class NodeRPCTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.node = self.add_node()
        self.launched = time.time()
        self.node.start()
        self.node.wait_started()
        self.rpc = node_rpc(self.node)
        self.addCleanup(self.rpc.close)

    def start_signer_node(self, signer):
        node = self.add_node([f"-signer={signer}"])
        node.start()
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        return rpc

    def test_getmemoryinfo(self):
        stats = self.rpc.call("getmemoryinfo")
        self.assertEqual(stats, self.rpc.call("getmemoryinfo", "stats"))
        self.assertEqual(list(stats), ["locked"])
        self.assertEqual(list(stats["locked"]), ["used", "free", "total", "locked", "chunks_used", "chunks_free"])
        locked = stats["locked"]
        self.assertEqual(locked["used"] + locked["free"], locked["total"])
        self.assert_rpc_error(-8, "unknown mode STATS", "getmemoryinfo", "STATS")
        self.assert_rpc_error(-8, "mallocinfo mode not available", "getmemoryinfo", "mallocinfo")

    def test_logging(self):
        states = self.rpc.call("logging")
        self.assertEqual(list(states), CATEGORIES)
        self.assertTrue(all(self.rpc.call("logging", ["all"]).values()))
        self.assertFalse(any(self.rpc.call("logging", [], ["all"]).values()))
        both = self.rpc.call("logging", ["net", "http"], ["net"])
        self.assertEqual((both["net"], both["http"]), (False, True))

        self.rpc.call("logging", [], ["all"])
        self.assert_rpc_error(-8, "unknown logging category nope", "logging", ["net", "nope"])
        self.assertTrue(self.rpc.call("logging")["net"])  # applied before the unknown name
        for special in ["none", "0", "NET"]:
            self.assert_rpc_error(-8, f"unknown logging category {special}", "logging", [special])
        # An unknown name in the exclude list leaves the include list applied.
        self.assert_rpc_error(-8, "unknown logging category nope", "logging", ["http"], ["nope"])
        self.assertTrue(self.rpc.call("logging")["http"])
        self.assertTrue(all(self.rpc.call("logging", [""]).values()))
        self.assertFalse(any(self.rpc.call("logging", None, ["1"]).values()))
        self.assert_rpc_error(-3, "JSON value of type number is not of expected type string", "logging", [5])

        # libevent's own debug switch follows the category (the command calls it only on a change).
        self.rpc.call("logging", ["libevent", "rpc"])
        self.assertTrue(self.rpc.call("logging")["libevent"])
        self.rpc.call("logging", None, ["libevent"])
        self.assertFalse(self.rpc.call("logging")["libevent"])
        self.assertEqual(self.rpc.call("getblockcount"), 0)

    def test_getindexinfo(self):
        self.assertEqual(self.rpc.call("getindexinfo"), {})
        self.assertEqual(self.rpc.call("getindexinfo", "txindex"), {})

        # With both indexes: each once caught up with the genesis block; the name filter picks one or none.
        node = self.add_node(["-txindex", "-coinstatsindex", "-natpmp=0", "-upnp=0"])
        node.start()
        node.wait_started()
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        synced = {"synced": True, "best_block_height": 0}
        wait_until(lambda: rpc.call("getindexinfo") == {"txindex": synced, "coinstatsindex": synced},
                   what="indexes synced")
        self.assertEqual(rpc.call("getindexinfo", "coinstatsindex"), {"coinstatsindex": synced})
        self.assertEqual(rpc.call("getindexinfo", "TXINDEX"), {})

    def test_getgeneralinfo(self):
        info = self.rpc.call("getgeneralinfo")
        self.assertEqual(list(info), ["clientversion", "useragent", "datadir", "blocksdir", "startuptime"])
        self.assertEqual(info["datadir"], os.path.join(self.node.datadir, "regtest"))
        self.assertTrue(info["blocksdir"].endswith(os.path.join("regtest", "blocks")), info["blocksdir"])
        self.assertLessEqual(abs(info["startuptime"] - self.launched), 5)
        self.assertTrue(info["useragent"].startswith("/"), info["useragent"])
        self.assertIn(info["clientversion"].lstrip("v").split("-")[0].split(".")[0], info["useragent"])

        mock = 2_000_000_000
        self.rpc.call("setmocktime", mock)
        uptime_bound = time.time() - self.launched + 1
        moved = self.rpc.call("getgeneralinfo")["startuptime"]
        self.assertGreaterEqual(moved, mock - uptime_bound)
        self.assertLessEqual(moved, mock)
        self.rpc.call("setmocktime", 0)
        self.assertLessEqual(abs(self.rpc.call("getgeneralinfo")["startuptime"] - self.launched), 5)

    def test_format(self):
        self.assertEqual(self.rpc.call("format", "getindexinfo", "args_cli"), "index_name:string")
        self.assertEqual(self.rpc.call("format", "format", "args_cli"), "command:string,output:string")
        self.assertEqual(self.rpc.call("format", "getgeneralinfo", "args_cli"), "")
        self.assertEqual(self.rpc.call("format", "getindexinfo", "default"), self.rpc.call("help", "getindexinfo"))
        self.assertEqual(self.rpc.call("format", "nosuchcommand", "args_cli"), "Method not found")
        self.assertEqual(self.rpc.call("format", "getindexinfo", "x"), "unrecogonized help format")
        self.assert_rpc_error(-3, "JSON value of type null is not of expected type string", "format", "getindexinfo")
        # More than two arguments: the help of "format" itself, in the format the second one names.
        self.assert_rpc_error(-1, "command:string,output:string", "format", "getindexinfo", "args_cli", "extra")
        self.assertEqual(self.rpc.call("getblockcount"), 0)

    def test_echo(self):
        for method in ["echo", "echojson"]:
            self.assertEqual(self.rpc.call(method), [])
            self.assertEqual(self.rpc.call(method, 1, "a", {}), [1, "a", {}])
            with self.assertRaises(RPCError) as ctx:
                self.rpc.call(method, *([None] * 9), "trigger_internal_bug")
            self.assertEqual(ctx.exception.error["code"], -1)
            self.assertTrue(ctx.exception.error["message"].startswith("Internal bug detected: "),
                            ctx.exception.error["message"])
            self.assertEqual(self.rpc.call(method, "trigger_internal_bug"), ["trigger_internal_bug"])
            self.assertEqual(self.rpc.call(method, *([0] * 9), 5), [0] * 9 + [5])
        self.assertEqual(self.rpc.call("echoipc", "Hello world"), "Hello world")
        error = self.assert_rpc_error(-1, self.rpc.call("help", "echoipc"), "echoipc")
        self.assertIn("echoipc \"arg\"", error["message"])

    def test_mock_time_ranges(self):
        self.assert_rpc_error(-8, f"Mocktime must be in the range [0, {MAX_MOCK}], not -1.", "setmocktime", -1)
        self.assertIsNone(self.rpc.call("setmocktime", MAX_MOCK))
        self.assert_rpc_error(-8, f"Mocktime must be in the range [0, {MAX_MOCK}], not {MAX_MOCK + 1}.",
                              "setmocktime", MAX_MOCK + 1)
        self.assertIsNone(self.rpc.call("setmocktime", 0))
        for bad in [0, -5, 3601]:
            self.assert_rpc_error(-1, SHIFT_RANGE, "mockscheduler", bad)
        # Fifteen minutes forward: the connection manager's periodic address dump runs at once.
        peers_file = os.path.join(self.node.chain_dir, "peers.dat")

        def peers_file_version():
            try:
                st = os.stat(peers_file)
            except FileNotFoundError:
                return None
            return (st.st_ino, st.st_mtime_ns)

        before = peers_file_version()
        self.assertIsNone(self.rpc.call("mockscheduler", 900))
        wait_until(lambda: peers_file_version() not in (None, before), what="peers.dat rewritten")
        self.assertIsNone(self.rpc.call("mockscheduler", 1))
        self.assertIsNone(self.rpc.call("mockscheduler", 3600))
        self.assertEqual(self.rpc.call("getblockcount"), 0)

    def test_mock_time_refused_off_regtest(self):
        _, rpc = self.start_other_network_node("testnet4")
        for value in [-1, 0, 100]:
            self.assert_rpc_error(-1, "setmocktime is for regression testing (-regtest mode) only", "setmocktime",
                                  value, rpc=rpc)
        for value in [0, 100]:
            self.assert_rpc_error(-1, "mockscheduler is for regression testing (-regtest mode) only",
                                  "mockscheduler", value, rpc=rpc)
        self.assertTrue(rpc.call("getgeneralinfo")["datadir"].endswith("testnet4"))

    def test_enumeratesigners_needs_a_signer(self):
        self.assert_rpc_error(-1, "Error: restart orrindeld with -signer=<cmd>", "enumeratesigners")

    def test_enumeratesigners(self):
        signer_dir = os.path.join(self.tmpdir, "signer")
        os.makedirs(signer_dir)
        script = os.path.join(signer_dir, "signer.py")
        with open(script, "w") as f:
            f.write(SIGNER_SCRIPT.format(python=sys.executable))
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        self.rpc = self.start_signer_node(script)

        def run(mode):
            with open(os.path.join(signer_dir, "mode"), "w") as f:
                f.write(mode)
            return self.rpc.call("enumeratesigners")

        def refused(mode, message):
            with open(os.path.join(signer_dir, "mode"), "w") as f:
                f.write(mode)
            self.assert_rpc_error(-1, message, "enumeratesigners")

        self.assertEqual(run("ok"), {"signers": [{"fingerprint": "00000001", "name": "m"}]})
        self.assertEqual(run("empty"), {"signers": []})
        self.assertEqual(run("repeat"), {"signers": [{"fingerprint": "00000001", "name": ""},
                                                     {"fingerprint": "0000000A", "name": "b"}]})
        # No shell: the program gets the one word "enumerate".
        self.assertEqual(run("args")["signers"][0]["name"], "enumerate")
        # Only the standard streams reach the signer: no socket, database or lock file of the node.
        self.assertEqual(run("fds")["signers"][0]["name"], "0,1,2")

        refused("fail", f"RunCommandParseJSON error: process({script} enumerate) returned 1: boom\n")
        refused("nojson", "Unable to parse JSON: x")
        refused("short", f"'{script}' received invalid fingerprint: must be exactly 8 hex characters")
        refused("error", f"'{script}' error: e")
        refused("notarray", f"'{script}' received invalid response, expected array of signers")
        self.assertEqual(self.rpc.call("getblockcount"), 0)

    def test_missing_signer_program(self):
        missing = os.path.join(self.tmpdir, "no-such-signer")
        self.rpc = self.start_signer_node(f"{missing} --flag")
        self.assert_rpc_error(-1, "posix_spawnp: No such file or directory (2)", "enumeratesigners")
        self.assertEqual(self.rpc.call("getblockcount"), 0)

    def test_help_lists_control_and_signer(self):
        overview = self.rpc.call("help")
        for line in ["== Control ==", "getmemoryinfo", "getgeneralinfo", "logging", "== Signer ==",
                     "enumeratesigners", "== Util ==", "getindexinfo"]:
            self.assertIn(line, overview)
        for hidden in ["setmocktime", "mockscheduler", "echojson", "echoipc", "format "]:
            self.assertNotIn(hidden, overview)
        self.assertIn("The valid logging categories are: " + ", ".join(CATEGORIES), self.rpc.call("help", "logging"))


if __name__ == "__main__":
    main()
