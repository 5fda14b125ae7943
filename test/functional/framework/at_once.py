"""What the tests of wallet calls made at the same time share: calls released together on threads of their own, the
backup of a wallet with coins that a restore beside a create brings back, the check that one call of a round won
and the others said why, and the load of every winner after a restart."""

import re
import sys
import threading
from decimal import Decimal

from .rpc import PathClient, RPCError, node_rpc


def clients_of(test, node, count):
    """count RPC clients of the node, each with a connection of its own, closed at the test's end."""
    clients = [node_rpc(node) for _ in range(count)]
    for client in clients:
        test.addCleanup(client.close)
    return clients


def run_at_once(clients, calls):
    """Runs each (method, params) call on the client of its position, each on a thread of its own, all released
    together; ("ok", result) or ("error", error object) of each, in order."""
    barrier = threading.Barrier(len(calls))
    outcomes = [None] * len(calls)

    def run(i, method, params):
        barrier.wait()
        try:
            outcomes[i] = ("ok", clients[i].call(method, *params))
        except RPCError as e:
            outcomes[i] = ("error", e.error)

    threads = [threading.Thread(target=run, args=(i, m, p)) for i, (m, p) in enumerate(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcomes


def backup_with_coins(rpc, path, coins):
    """Makes wallet "a" with the coinbases of 101 blocks, pays coins to a wallet "source", backs that up to path once
    confirmed and unloads it; the client of "a"."""
    rpc.call("createwallet", "a")
    a = PathClient(rpc, "/wallet/a")
    rpc.call("generatetoaddress", 101, a.call("getnewaddress"))
    rpc.call("createwallet", "source")
    a.call("sendtoaddress", PathClient(rpc, "/wallet/source").call("getnewaddress"), float(coins))
    rpc.call("generatetoaddress", 1, a.call("getnewaddress"))
    rpc.call("backupwallet", path, path="/wallet/source")
    rpc.call("unloadwallet", "source")
    return a


def one_winner(test, prefix, calls, outcomes, refusals, tally):
    """Checks that exactly one of the calls succeeded and that each other one was refused with one of refusals
    ((why, code, message pattern)); counts every answer in tally under (prefix, method, why or "made it"). The
    position of the call that succeeded."""
    context = (prefix, outcomes)
    winners = [i for i, (kind, _) in enumerate(outcomes) if kind == "ok"]
    test.assertEqual(len(winners), 1, context)
    for (method, _), (kind, value) in zip(calls, outcomes):
        if kind == "ok":
            tally[prefix, method, "made it"] += 1
            continue
        why = [w for w, code, text in refusals if value["code"] == code and re.fullmatch(text, value["message"])]
        test.assertTrue(why, context)
        tally[prefix, method, why[0]] += 1
    return winners[0]


def print_tally(tally, rounds):
    """The figures of a run: how often a call met another inside its work ("held") rather than after it."""
    for key, count in sorted(tally.items()):
        print(f"{' '.join(key)}: {count} calls in {rounds} rounds", file=sys.stderr)


def check_loads_after_restart(test, node, args, coins_by_name):
    """Stops the node cleanly, starts it again with args, and checks that every named wallet loads under its name
    with its coins."""
    test.assertEqual(node.stop(), 0)
    since = len(node.read_debug_log())
    node.start(args)
    rpc = test.rpc_of(node, since=since)
    for name, coins in coins_by_name.items():
        with test.subTest(name=name):
            test.assertEqual(rpc.call("loadwallet", name)["name"], name)
            test.assertEqual(Decimal(str(PathClient(rpc, f"/wallet/{name}").call("getbalance"))), coins)
            rpc.call("unloadwallet", name)
