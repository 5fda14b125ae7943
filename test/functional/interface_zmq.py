#!/usr/bin/env python3
"""ZeroMQ notifications end to end: a daemon publishing all seven kinds on one 127.0.0.1 address, read by the
zmq_sub program; the messages of a mined block, a spend sent to the mempool, a block with that spend and its
invalidation; no tip messages during the initial download; and the options as getzmqnotifications lists them
(none, "ipc://" and "unix:" paths, high-water marks, shared addresses, an address that cannot bind)."""

import os
import queue
import shutil
import struct
import subprocess
import tempfile
import threading

from framework.rpc import RPCError
from framework.test_framework import OrrindelTestCase, main
from framework.util import free_port
from framework.wallet import MiniWallet, Transaction

ZMQ_SUB = os.environ.get("ORRINDEL_ZMQ_SUB", "")
TYPES = ["pubhashblock", "pubhashtx", "pubhashwallettx", "pubrawblock", "pubrawtx", "pubrawwallettx", "pubsequence"]
NOTIFIER_OF_TOPIC = {"hashblock": "pubhashblock", "hashtx": "pubhashtx", "rawblock": "pubrawblock",
                     "rawtx": "pubrawtx", "sequence": "pubsequence"}


class Subscriber:
    """A running zmq_sub: every line it prints after "ready" as (topic, body hex, sequence number)."""

    def __init__(self, address, timeout_ms=60000):
        self.proc = subprocess.Popen([ZMQ_SUB, address, "0", str(timeout_ms)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_ready(self, timeout=30):
        line = self.lines.get(timeout=timeout)
        return line == "ready"

    def take(self, count, timeout=30):
        """The next count messages; fails on a message not of three frames or when the program stopped."""
        out = []
        for _ in range(count):
            line = self.lines.get(timeout=timeout)
            if line is None or line.startswith("error"):
                raise AssertionError(f"subscriber stopped: {line!r} after {out}")
            topic, body, seq = line.split(" ")
            out.append((topic, body, struct.unpack("<I", bytes.fromhex(seq))[0]))
        return out

    def take_until(self, predicate, timeout=30):
        out = []
        while not out or not predicate(out[-1]):
            out += self.take(1, timeout)
        return out

    def quiet_for(self, seconds):
        """The messages that arrive within the next seconds."""
        out = []
        try:
            while True:
                line = self.lines.get(timeout=seconds)
                if line is None:
                    break
                out.append(line)
        except queue.Empty:
            pass
        return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join()
        self.proc.stdout.close()
        self.proc.stderr.close()


class ZmqTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        if not ZMQ_SUB or not os.access(ZMQ_SUB, os.X_OK):
            self.fail(f"zmq_sub not found: {ZMQ_SUB!r} (ORRINDEL_ZMQ_SUB)")

    def subscribe(self, address, timeout_ms=60000):
        sub = Subscriber(address, timeout_ms)
        self.addCleanup(sub.close)
        return sub

    def all_types_node(self, extra_args=()):
        address = f"tcp://127.0.0.1:{free_port()}"
        node, rpc = self.start_node_with_rpc([f"-zmq{t}={address}" for t in TYPES] + ["-debug=zmq"] + list(extra_args))
        return node, rpc, address

    def assert_counters_step(self, messages, last):
        """Each notifier's numbers follow on from the last one seen (by notifier), without gaps."""
        for topic, _, seq in messages:
            notifier = NOTIFIER_OF_TOPIC[topic]
            if notifier in last:
                self.assertEqual(seq, (last[notifier] + 1) % 2**32, (topic, messages))
            last[notifier] = seq

    def test_block_transaction_and_reorganisation_messages(self):
        node, rpc, address = self.all_types_node()
        self.assertEqual(rpc.call("getzmqnotifications"),
                         [{"type": t, "address": address, "hwm": 1000} for t in TYPES])
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        # Their messages are out before the subscriber connects.
        rpc.call("syncwithvalidationinterfacequeue")
        sub = self.subscribe(address)
        self.assertTrue(sub.wait_ready())
        last = {}

        # A mined block: its coinbase's hashtx and rawtx before the connect message; the tip messages.
        block_hash = wallet.mine(1)[0]
        messages = sub.take(5)
        self.assert_counters_step(messages, last)
        topics = [m[0] for m in messages]
        self.assertEqual(sorted(topics), sorted(["hashtx", "rawtx", "sequence", "hashblock", "rawblock"]))
        self.assertLess(topics.index("hashtx"), topics.index("sequence"))
        self.assertLess(topics.index("rawtx"), topics.index("sequence"))
        body = {m[0]: m[1] for m in messages}
        coinbase_txid = rpc.call("getblock", block_hash)["tx"][0]
        self.assertEqual(body["hashtx"], coinbase_txid)
        self.assertEqual(Transaction.parse(bytes.fromhex(body["rawtx"]))[0].txid(), coinbase_txid)
        self.assertEqual(body["sequence"], block_hash + "43")
        self.assertEqual(body["hashblock"], block_hash)
        self.assertEqual(body["rawblock"], rpc.call("getblock", block_hash, 0))

        # A spend sent to the mempool: hashtx, rawtx (exactly the bytes sent) and the acceptance with the
        # mempool's sequence.
        before = rpc.call("getrawmempool", False, True)["mempool_sequence"]
        spend = wallet.spend([wallet.mature_coins(wallet.tip()[1] + 1)[0]])
        self.assertEqual(rpc.call("sendrawtransaction", spend.hex()), spend.txid())
        messages = sub.take(3)
        self.assert_counters_step(messages, last)
        self.assertEqual([(t, b) for t, b, _ in messages][:2], [("hashtx", spend.txid()), ("rawtx", spend.hex())])
        self.assertEqual(messages[1][1], rpc.call("getrawtransaction", spend.txid()))
        topic, seq_body = messages[2][:2]
        self.assertEqual((topic, len(seq_body) // 2, seq_body[:66]), ("sequence", 41, spend.txid() + "41"))
        mempool_sequence = struct.unpack("<Q", bytes.fromhex(seq_body[66:]))[0]
        after = rpc.call("getrawmempool", False, True)["mempool_sequence"]
        self.assertTrue(before <= mempool_sequence <= after, (before, mempool_sequence, after))

        # A block with the spend: per transaction in block order, then the connect message; leaving the mempool for
        # the block is no removal.
        block2 = wallet.mine(1, [spend])[0]
        messages = sub.take(7)
        self.assert_counters_step(messages, last)
        per_tx = [(t, b) for t, b, _ in messages if t in ("hashtx", "rawtx", "sequence")]
        coinbase2 = rpc.call("getblock", block2)["tx"][0]
        self.assertEqual([p[0] for p in per_tx], ["hashtx", "rawtx", "hashtx", "rawtx", "sequence"])
        self.assertEqual((per_tx[0][1], per_tx[2][1], per_tx[3][1], per_tx[4][1]),
                         (coinbase2, spend.txid(), spend.hex(), block2 + "43"))

        # Invalidating it: the per-transaction messages, then the disconnect message.
        rpc.call("invalidateblock", block2)
        messages = sub.take_until(lambda m: m[0] == "sequence" and m[1].endswith("44"))
        self.assert_counters_step(messages, last)
        self.assertEqual(messages[-1][1], block2 + "44")
        hashes = [b for t, b, _ in messages if t == "hashtx"]
        self.assertEqual(hashes[:2], [coinbase2, spend.txid()])
        self.assertIn(("rawtx", spend.hex()), [(t, b) for t, b, _ in messages])
        # The spend went back to the mempool; the node keeps serving.
        self.assertIn(spend.txid(), rpc.call("getrawmempool"))

    def test_no_tip_messages_during_initial_download(self):
        # A tip age limit in the future keeps the node in its initial download whatever it mines.
        node, rpc, address = self.all_types_node(["-maxtipage=-100000000"])
        self.assertTrue(rpc.call("getblockchaininfo")["initialblockdownload"])
        sub = self.subscribe(address)
        self.assertTrue(sub.wait_ready())
        block_hash = MiniWallet(rpc).mine(1)[0]
        messages = sub.take_until(lambda m: m[0] == "sequence")
        self.assertEqual([m[0] for m in messages], ["hashtx", "rawtx", "sequence"])
        self.assertEqual(messages[-1][1], block_hash + "43")
        self.assertEqual(sub.quiet_for(1.0), [])
        self.assertTrue(rpc.call("getblockchaininfo")["initialblockdownload"])

    def test_local_socket_addresses(self):
        # "ipc://" and "unix:" values name a socket file and pass the start-up port check. A socket path is limited
        # to about 107 bytes: a directory of its own directly under /tmp keeps it short.
        sockets = tempfile.mkdtemp(prefix="oz", dir="/tmp")
        self.addCleanup(shutil.rmtree, sockets, True)
        tx_sock, block_sock = os.path.join(sockets, "tx.sock"), os.path.join(sockets, "b.sock")
        node, rpc = self.start_node_with_rpc([f"-zmqpubrawtx=ipc://{tx_sock}", f"-zmqpubhashblock=unix:{block_sock}"])
        self.assertEqual(rpc.call("getzmqnotifications"),
                         [{"type": "pubhashblock", "address": f"ipc://{block_sock}", "hwm": 1000},
                          {"type": "pubrawtx", "address": f"ipc://{tx_sock}", "hwm": 1000}])
        wallet = MiniWallet(rpc)
        wallet.mine(101)
        rpc.call("syncwithvalidationinterfacequeue")
        tx_sub, block_sub = self.subscribe(f"ipc://{tx_sock}"), self.subscribe(f"ipc://{block_sock}")
        self.assertTrue(tx_sub.wait_ready())
        self.assertTrue(block_sub.wait_ready())

        # A mempool transaction reaches the subscriber of the ipc socket, exactly the bytes sent.
        spend = wallet.spend([wallet.mature_coins(wallet.tip()[1] + 1)[0]])
        self.assertEqual(rpc.call("sendrawtransaction", spend.hex()), spend.txid())
        self.assertEqual([m[:2] for m in tx_sub.take(1)], [("rawtx", spend.hex())])
        # And a block's hash reaches the one of the "unix:" socket.
        block_hash = wallet.mine(1, [spend])[0]
        self.assertEqual([m[:2] for m in block_sub.take(1)], [("hashblock", block_hash)])

    def test_options_as_listed(self):
        # No option: nothing listed and no context made.
        node, rpc = self.start_node_with_rpc(["-debug=zmq"])
        self.assertEqual(rpc.call("getzmqnotifications"), [])
        self.assertNotIn("Initialize notification interface", node.read_debug_log())
        with self.assertRaises(RPCError) as ctx:
            rpc.call("getzmqnotifications", 1)
        self.assertTrue(ctx.exception.error["message"].startswith("getzmqnotifications\n"), ctx.exception.error)
        node.stop()

        # "unix:" paths become ipc addresses (a ':' in the path is part of it); marks narrow to 32 bits; two types on
        # one address bind once.
        path = os.path.join(self.tmpdir, "zmq:raw.sock")
        tcp = f"tcp://127.0.0.1:{free_port()}"
        node, rpc = self.start_node_with_rpc([f"-zmqpubrawtx=unix:{path}", f"-zmqpubhashblock={tcp}",
                                              f"-zmqpubrawtx={tcp}", "-zmqpubhashblockhwm=-1",
                                              "-zmqpubrawtxhwm=4294967296"])
        self.assertEqual(rpc.call("getzmqnotifications"),
                         [{"type": "pubhashblock", "address": tcp, "hwm": 1000},
                          {"type": "pubrawtx", "address": f"ipc://{path}", "hwm": 0},
                          {"type": "pubrawtx", "address": tcp, "hwm": 0}])
        sub = self.subscribe(f"ipc://{path}")
        self.assertTrue(sub.wait_ready())
        wallet = MiniWallet(rpc)
        wallet.mine(1)
        topic, body, seq = sub.take(1)[0]
        self.assertEqual(topic, "rawtx")
        self.assertEqual(Transaction.parse(bytes.fromhex(body))[0].txid(), wallet.coins[-1].txid)
        node.stop()

        # One address that cannot bind: nothing listed, nothing bound, and the node serves on; without -debug=zmq
        # the log says which notifier failed and why.
        good = f"tcp://127.0.0.1:{free_port()}"
        node, rpc = self.start_node_with_rpc([f"-zmqpubhashblock={good}", "-zmqpubrawtx=foo"])
        self.assertEqual(rpc.call("getzmqnotifications"), [])
        self.assertIn("[warning] ZMQ notifier for -zmqpubrawtx=foo could not start: Failed to bind address: Invalid "
                      "argument; no ZMQ notifications\n", node.read_debug_log())
        sub = self.subscribe(good, timeout_ms=1000)
        self.assertFalse(sub.wait_ready())
        self.assertEqual(rpc.call("getblockcount"), 0)


if __name__ == "__main__":
    main()
