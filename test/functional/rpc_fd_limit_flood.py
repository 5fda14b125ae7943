#!/usr/bin/env python3
# ctest COST: 80
"""-rpcmaxconnections beyond what the descriptor limit allows. Under a limit of 1,400 descriptors (set in the test
before the daemon starts), at -rpcmaxconnections=5000 and at the default, the start-up warning says how many
connections the server keeps, and under 10,000 silent sockets from 4 processes, reopened as soon as the server closes
one, honest calls on fresh connections are answered as without the limit, none left for the server timeout: the server
closes connections to make room before it runs out of descriptors, instead of leaving every newcomer waiting in the
listen queue for an accept that fails. The debug log holds at most one line a minute about accepts that failed, and no
line of the daemon is suppressed as excessive logging.

With a few wallets loaded and a thousand P2P sockets held, the rest of the node holds more descriptors than it did
when the server started: under the limit the node set itself at start (just enough for the default cap), and under
one lowered at run time below the cap (prlimit on the running process), the same flood leaves honest calls served, a
createwallet during it succeeds (the server holds fewer connections from the first accept that lacked a descriptor,
so that the node's own files still open), and the P2P listener logs at most one line a minute about accepts that
failed.

A wallet created while the server's event loop is starved of the CPU (its thread at the idle priority, beside busy
loops on the one core it may use), under a limit that leaves fewer descriptors free than the wallet's files and the
node's own need: the call waits for the slow loop to close the connections its files need, and succeeds.

Held fewer only while the descriptors lack: with a thousand P2P sockets holding all but a few descriptors, a few
connections meet the limit while the server holds a few; once the peers are gone, the server holds as many as
before, and kept-alive clients are not closed to make room for each other.

Under a hard limit of 1024 descriptors (as some containers and service managers set), the server keeps what the peers'
settings and the node's later files leave, at least twice its workers, and says so on the console as well, with the
open-file limit that would give it every connection (rpc_fd_limit_node_files.py follows the advice): four long
polls leave a fresh call answered at once. Where the peers were asked for more than
leaves the server that floor, the peers' connections are lowered first. Under 128 and 100 descriptors, below that
floor, the server keeps what the node's own files leave (10 to 13 connections, and 1) and still answers calls."""

import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time

from framework.rpc import basic_auth, node_rpc, read_cookie
from framework.test_framework import OrrindelTestCase, main
from framework.util import built_with_sanitizer, raise_fd_limit, wait_until
from framework.wallet import MiniWallet
from rpc_connect_floods import DEFAULT_CAP, GETBLOCKCOUNT, Flood, assert_served, flood_calls, floods
from rpc_gone_clients import raw_post, read_whole_reply
from rpc_uncredentialed_pipelines import AttackProcess

# Short of what the cap needs at -rpcmaxconnections=5000 and at the default.
FD_LIMIT = 1400
# What the peers keep at the default -maxconnections: their automatic connections and the core reserve with the one
# -bind the tests give.
CORE_RESERVE = 10
PEERS = 125 + CORE_RESERVE
# The most the start keeps for the files the node opens later; the server asks for that much beside the peers, what
# it holds and one newcomer beyond the cap.
LATER_FILES_MAX = 1024
# What the daemon holds at start, its listeners among them: a few dozen.
HELD_AT_START = range(10, 100)
KEEPS_LINE = re.compile(r"Only (\d+) file descriptors are available, (\d+) are wanted for -rpcmaxconnections=(\d+); "
                        r"the HTTP server keeps at most (\d+) connections")
RPC_THREADS = 16
# Long polls held beside a fresh call, and how long each waits for a block at most.
LONG_POLLS = 4
POLL_MS = 60000
# What the daemon logs of accepts that failed: libevent's own line, and the server's line naming the limit.
ACCEPT_LINES = ("Error from accept() call", "could not accept a connection")
P2P_ACCEPT_LINE = "socket error accept failed"
WALLETS = 8
P2P_HELD = 1000
# Below the cap: the run-time limit leaves this many descriptors beyond those the node holds with its peers.
LOWERED_SPARE = 500
# What the limit could do to honest calls is leave them in the listen queue until a silent connection is closed for
# its idleness, after the server timeout (30 s): unanswered (rpc_connect_floods.CALL_TIMEOUT). How fast the others
# are answered is the flood's own, which rpc_connect_floods.py judges at the default cap; here, where the node's own
# files and peers take descriptors too and the test runs beside others on a loaded machine, where every call slows
# alike, half of them are to be answered within 5 s, and within 10 s in the sanitizer build.
SERVED_WITHIN = 5.0
SANITIZER_SERVED_WITHIN = 10.0
# The line of the server holding fewer connections for want of descriptors: an accept that lacked one while the
# server held connections it could close, or the count of free descriptors made every second, when it comes first
# and the server stops accepting before an accept fails.
HOLDS_FEWER = re.compile(r"The HTTP server could not accept a connection: Too many open files.*; it keeps at most \d+ "
                         r"connections from now on|Only -?\d+ file descriptors are free, fewer than the \d+ kept for "
                         r"the node's own files: the HTTP server keeps at most \d+ connections from now on")
# While it holds fewer, the server counts the free descriptors every second; on a loaded machine its loop may come
# seconds late, so the test waits for thirty counts.
DESCRIPTOR_COUNT_EVERY = 1.0
DESCRIPTOR_COUNTS_WAITED = 30
# The silent connections the server holds while its loop is starved, the descriptors left free beside them (fewer
# than a wallet's two files and the sixteen kept for the node's own), and the busy loops beside it on its core.
STARVED_HELD = 60
STARVED_FREE = 8
STARVED_BUSY = 12
# A starved loop answers in seconds: the call is given far more.
STARVED_CALL_TIMEOUT = 240
GIVE_BACK_LINE = "The node's own files needed file descriptors: the HTTP server closed"


def later_files(limit):
    """What the start keeps for the files the node opens later when the process may open limit descriptors: the
    databases' fifth of the limit and some more, within LATER_FILES_MAX."""
    return min(limit // 5 + 64, LATER_FILES_MAX)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def hold_p2p_sockets(node, rpc):
    """Starts P2P_HELD silent P2P sockets against the node, from a process of their own, and waits until the node
    holds every one: a peer's accept still to come would take descriptors the test means for the server. The
    caller stops them."""
    peers = AttackProcess(Flood(node.p2p_port, "silent", P2P_HELD))
    peers.start()
    try:
        wait_until(lambda: rpc.call("getconnectioncount") == P2P_HELD, timeout=60, what="every P2P socket held")
    except BaseException:
        peers.stop()
        raise
    return peers


def http_loop_thread(pid):
    """The thread id of the daemon's HTTP event loop (named "...http"; its workers are "...httpworker.N")."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.endswith("http"):
            return int(tid)
    return None


def fd_limit(pid):
    return resource.prlimit(pid, resource.RLIMIT_NOFILE)[0]


def served_within(pid):
    """The bound of the share of honest calls to be answered (see SERVED_WITHIN) for the daemon of pid's build."""
    return SANITIZER_SERVED_WITHIN if built_with_sanitizer(pid) else SERVED_WITHIN


class RPCFdLimitFloodTest(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        raise_fd_limit(self, 20000)

    def start_limited(self, args, limit=FD_LIMIT):
        node = self.add_node(args)
        node.start_with_fd_limit(limit)
        node.wait_started()
        return node, basic_auth(*read_cookie(node))

    def test_a_cap_beyond_the_descriptors(self):
        for cap in (5000, None):
            with self.subTest(cap=cap or "default"):
                node, auth = self.start_limited([f"-rpcmaxconnections={cap}"] if cap else [])
                wanted = cap or DEFAULT_CAP
                # The node holds a few dozen at start beyond the peers and its later files: the cap's bound is loose
                # by those.
                kept = FD_LIMIT - PEERS - later_files(FD_LIMIT) - 1
                logged = len(node.read_debug_log())
                started = time.monotonic()
                figures = flood_calls(node, auth, floods(node.rpc_port, "silent"))
                minutes = int((time.monotonic() - started) // 60) + 1
                within = served_within(node.process.pid)
                print(figures.line(f"silent flood under {FD_LIMIT} descriptors at -rpcmaxconnections={wanted}") +
                      f"; {figures.share_within(within):.0%} within {within} s")
                log = node.read_debug_log()[logged:]
                accept_lines = [line for line in log.splitlines() if any(text in line for text in ACCEPT_LINES)]
                print(f"{len(accept_lines)} lines about failed accepts in the debug log")
                assert_served(self, figures, kept, within)
                self.assertLessEqual(len(accept_lines), minutes, accept_lines[:3])
                self.assertFalse("Excessive logging detected" in log)
                keeps = KEEPS_LINE.search(node.read_debug_log())
                self.assertIsNotNone(keeps, "no start-up line")
                print(keeps.group(0))
                available, wanted_fds, cap_named, kept_now = map(int, keeps.groups())
                self.assertEqual((available, cap_named), (FD_LIMIT, wanted))
                # The node's own descriptors at start are counted, and the connections are what is left.
                held = wanted_fds - wanted - PEERS - LATER_FILES_MAX - 1
                self.assertIn(held, HELD_AT_START)
                self.assertEqual(kept_now, FD_LIMIT - held - PEERS - later_files(FD_LIMIT) - 1)
                node.stop()

    def test_a_hard_limit_of_1024(self):
        # At the default -maxconnections the peers keep all they ask for; at 2000 they are lowered to leave the
        # server its floor, twice its workers.
        for maxconnections in (None, 2000):
            with self.subTest(maxconnections=maxconnections or "default"):
                args = [f"-maxconnections={maxconnections}"] if maxconnections else []
                node, auth = self.start_limited(args, limit=1024)
                log = node.read_debug_log()
                keeps = KEEPS_LINE.search(log)
                self.assertIsNotNone(keeps, "no start-up line")
                print(keeps.group(0))
                available, _, cap_named, kept = map(int, keeps.groups())
                self.assertEqual((available, cap_named), (1024, DEFAULT_CAP))
                self.assertGreaterEqual(kept, 2 * RPC_THREADS)
                peers = int(re.search(r"Using at most (\d+) automatic connections \(1024 file descriptors available\)",
                                      log).group(1))
                stderr = node.read_stderr()
                if maxconnections:
                    self.assertLess(peers, 1024 - 10)
                    self.assertIn(f"Warning: Reducing -maxconnections from {maxconnections} to {peers}, because of "
                                  "system limitations.", stderr)
                else:
                    self.assertEqual(peers, 125)
                    self.assertNotIn("Reducing -maxconnections", stderr)
                # Said on the console too, with what would give the server more: no number of peers would.
                self.assertRegex(stderr, rf"Warning: {re.escape(keeps.group(0))}\. To keep them all, raise the "
                                         rf"process's open-file limit to (\d+) \(ulimit -n \1\); or set "
                                         rf"-rpcmaxconnections={kept} to keep these without this warning")

                polls = []
                for _ in range(LONG_POLLS):
                    sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                    self.addCleanup(sock.close)
                    sock.sendall(raw_post(auth, {"method": "waitfornewblock", "params": [POLL_MS], "id": 1}))
                    polls.append(sock)
                rpc = node_rpc(node)
                self.addCleanup(rpc.close)
                wait_until(lambda: [c["method"] for c in rpc.call("getrpcinfo")["active_commands"]].count(
                    "waitfornewblock") == LONG_POLLS, what="the long polls running")
                rpc.close()
                fresh = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                self.addCleanup(fresh.close)
                started = time.monotonic()
                fresh.sendall(raw_post(auth, GETBLOCKCOUNT))
                self.assertEqual(read_whole_reply(fresh, 30), (200, {"result": 0, "error": None, "id": 1}))
                elapsed = time.monotonic() - started
                print(f"a fresh call beside {LONG_POLLS} long polls answered in {elapsed:.3f} s")
                self.assertLess(elapsed, 2.0)
                # The polls are answered with the block that ends them.
                tip = rpc.call("generatetoaddress", 1, MiniWallet(None).address)[0]
                for sock in polls:
                    self.assertEqual(read_whole_reply(sock, 30),
                                     (200, {"result": {"hash": tip, "height": 1}, "error": None, "id": 1}))
                self.assertEqual(node.stop(), 0)

    def test_limits_below_the_servers_floor(self):
        # Below about 155 descriptors the node's own files come first: at 128 the server keeps the 28 that the
        # peers' core reserve and the later files' allowance leave, less what the node holds at start; at 100 one.
        for limit, kept_range in ((128, range(10, 14)), (100, range(1, 2))):
            with self.subTest(limit=limit):
                node, auth = self.start_limited([], limit=limit)
                log = node.read_debug_log()
                keeps = KEEPS_LINE.search(log)
                self.assertIsNotNone(keeps, "no start-up line")
                print(keeps.group(0))
                available, wanted_fds, cap_named, kept = map(int, keeps.groups())
                self.assertEqual((available, cap_named), (limit, DEFAULT_CAP))
                self.assertIn(kept, kept_range)
                # The peers' automatic connections are lowered first, to none here; the core reserve stays.
                peers = int(re.search(rf"Using at most (\d+) automatic connections \({limit} file descriptors "
                                      rf"available\)", log).group(1))
                self.assertEqual(peers, 0)
                held = wanted_fds - DEFAULT_CAP - CORE_RESERVE - LATER_FILES_MAX - 1
                self.assertIn(held, HELD_AT_START)
                if limit == 128:
                    self.assertEqual(kept, 28 - held)
                # Calls are still answered.
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                self.addCleanup(sock.close)
                sock.sendall(raw_post(auth, GETBLOCKCOUNT))
                self.assertEqual(read_whole_reply(sock, 30), (200, {"result": 0, "error": None, "id": 1}))
                sock.close()
                self.assertEqual(node.stop(), 0)

    def test_descriptors_taken_by_wallets_and_peers_below_the_cap(self):
        self.skip_unless_wallet()
        for lowered in (False, True):
            with self.subTest(limit="lowered at run time" if lowered else "set at start"):
                # Room for the P2P sockets: the node cuts -maxconnections to what its descriptors allow.
                args = ["-maxconnections=2000"]
                if lowered:
                    node = self.add_node(args)
                    node.start()
                    node.wait_started()
                    auth = basic_auth(*read_cookie(node))
                else:
                    # What the start-up fit wants for the default cap, told by a node short of it; then a node
                    # started with just that.
                    probe, _ = self.start_limited(args)
                    wanted = int(KEEPS_LINE.search(probe.read_debug_log()).group(2))
                    probe.stop()
                    node, auth = self.start_limited(args, wanted)
                pid = node.process.pid
                rpc = node_rpc(node)
                self.addCleanup(rpc.close)
                before = open_fds(pid)
                for i in range(WALLETS):
                    rpc.call("createwallet", f"w{i}")
                print(f"{(open_fds(pid) - before) / WALLETS:.1f} descriptors for each loaded wallet")
                peers = hold_p2p_sockets(node, rpc)
                try:
                    if lowered:
                        limit = open_fds(pid) + LOWERED_SPARE
                        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
                    limit = fd_limit(pid)
                    logged = len(node.read_debug_log())
                    created = {}

                    def create_during_the_flood():
                        time.sleep(3)
                        creating = node_rpc(node)
                        try:
                            created["reply"] = creating.call("createwallet", "during")
                        except Exception as e:  # the failure is what the test reports
                            created["error"] = repr(e)
                        finally:
                            creating.close()

                    creator = threading.Thread(target=create_during_the_flood)
                    creator.start()
                    started = time.monotonic()
                    try:
                        figures = flood_calls(node, auth, floods(node.rpc_port, "silent"))
                    finally:
                        creator.join()
                    minutes = int((time.monotonic() - started) // 60) + 1
                finally:
                    peers.stop()
                within = served_within(pid)
                print(figures.line(f"silent flood with {WALLETS} wallets and {P2P_HELD} P2P sockets under a limit of "
                                   f"{limit} descriptors ({'lowered at run time' if lowered else 'set at start'})") +
                      f"; {figures.share_within(within):.0%} within {within} s")
                log = node.read_debug_log()[logged:]
                p2p_lines = [line for line in log.splitlines() if P2P_ACCEPT_LINE in line]
                http_lines = [line for line in log.splitlines() if any(text in line for text in ACCEPT_LINES)]
                print(f"{len(http_lines)} HTTP and {len(p2p_lines)} P2P lines about failed accepts; "
                      f"createwallet: {created}")
                self.assertEqual(created.get("reply"), {"name": "during"}, created)
                assert_served(self, figures, min(DEFAULT_CAP, limit), within)
                self.assertLessEqual(len(p2p_lines), minutes, p2p_lines[:3])
                self.assertLessEqual(len(http_lines), minutes, http_lines[:3])
                self.assertFalse("Excessive logging detected" in log)
                # The wallet made during the flood serves.
                rpc.call("getwalletinfo", path="/wallet/during")
                node.stop()

    def test_a_wallet_created_while_the_servers_loop_is_starved(self):
        self.skip_unless_wallet()
        node = self.add_node([])
        node.start()
        node.wait_started()
        pid = node.process.pid
        # The creating client connects before the loop is starved; its call waits far longer than a starved loop
        # takes.
        rpc = node_rpc(node)
        rpc.timeout = STARVED_CALL_TIMEOUT
        self.addCleanup(rpc.close)
        rpc.call("getblockcount")
        before = open_fds(pid)
        held = [socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30) for _ in range(STARVED_HELD)]
        for sock in held:
            self.addCleanup(sock.close)
        wait_until(lambda: open_fds(pid) >= before + STARVED_HELD, what="the silent connections held")
        limit = open_fds(pid) + STARVED_FREE
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
        # The server's own count of the free descriptors has it hold fewer first: still too few for the wallet.
        wait_until(lambda: HOLDS_FEWER.search(node.read_debug_log()),
                   timeout=DESCRIPTOR_COUNTS_WAITED * DESCRIPTOR_COUNT_EVERY, what="the server holding fewer")
        logged = len(node.read_debug_log())
        loop = http_loop_thread(pid)
        self.assertIsNotNone(loop, "no HTTP loop thread")
        # One of the test's cores, not the same for copies of the test run at once.
        cores = sorted(os.sched_getaffinity(0))
        core = cores[os.getpid() % len(cores)]
        loop_cores = os.sched_getaffinity(loop)
        busy = []
        try:
            for _ in range(STARVED_BUSY):
                busy.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
                os.sched_setaffinity(busy[-1].pid, {core})
            os.sched_setaffinity(loop, {core})
            os.sched_setscheduler(loop, os.SCHED_IDLE, os.sched_param(0))
            started = time.monotonic()
            reply = rpc.call("createwallet", "starved")
            took = time.monotonic() - started
        finally:
            for process in busy:
                process.kill()
                process.wait()
            try:
                os.sched_setscheduler(loop, os.SCHED_OTHER, os.sched_param(0))
                os.sched_setaffinity(loop, loop_cores)
            except OSError:
                pass  # the daemon is gone: what failed is reported
        print(f"createwallet beside a starved HTTP loop answered in {took:.1f} s")
        self.assertEqual(reply, {"name": "starved"})
        # The room was made by the server closing connections, not found free.
        self.assertIn(GIVE_BACK_LINE, node.read_debug_log()[logged:])
        rpc.call("getwalletinfo", path="/wallet/starved")
        self.assertEqual(node.stop(), 0)

    def test_fewer_connections_only_while_descriptors_lack(self):
        node = self.add_node(["-maxconnections=2000", "-debug=http"])
        node.start()
        node.wait_started()
        auth = basic_auth(*read_cookie(node))
        pid = node.process.pid
        rpc = node_rpc(node)
        self.addCleanup(rpc.close)
        peers = hold_p2p_sockets(node, rpc)
        # The server holds no connection of the test's own from here on.
        rpc.close()
        try:
            # A few descriptors left: some of thirty connections find none while the server holds a few, and it
            # holds fewer from then on.
            limit = open_fds(pid) + 6
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, limit))
            silent = [socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30) for _ in range(30)]
            try:
                wait_until(lambda: HOLDS_FEWER.search(node.read_debug_log()), timeout=30,
                           what="an accept without a descriptor while the server held connections")
            finally:
                for sock in silent:
                    sock.close()
        finally:
            peers.stop()
        wait_until(lambda: open_fds(pid) < P2P_HELD / 2, timeout=60, what="P2P sockets closed")
        # The next count of free descriptors finds the peers' and raises what the server holds.
        freed = "File descriptors were freed: the HTTP server keeps at most"
        wait_until(lambda: freed in node.read_debug_log(), timeout=DESCRIPTOR_COUNTS_WAITED * DESCRIPTOR_COUNT_EVERY,
                   what="the server holding more again")
        # Twenty kept-alive clients connect one after the other, then each calls again on its connection.
        clients = []
        try:
            for _ in range(20):
                sock = socket.create_connection(("127.0.0.1", node.rpc_port), timeout=30)
                clients.append(sock)
                sock.sendall(raw_post(auth, GETBLOCKCOUNT))
                self.assertEqual(read_whole_reply(sock, 30), (200, {"result": 0, "error": None, "id": 1}))
            again = []
            for sock in clients:
                try:
                    sock.sendall(raw_post(auth, GETBLOCKCOUNT))
                    again.append(read_whole_reply(sock, 30)[0])
                except OSError as e:
                    again.append(repr(e))
            self.assertEqual(again, [200] * len(clients))
        finally:
            for sock in clients:
                sock.close()
        node.stop()


if __name__ == "__main__":
    main()
