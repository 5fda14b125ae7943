"""What the end-to-end tests of the wallet's commands share: amounts in the smallest unit, a listening node whose
wallet "a" holds the coinbases of its first 101 blocks, a second node connected to it with a wallet of its own, both
checking every reply against its documented shape, and RPC clients that close at the end of the test."""

import contextlib
import itertools
import json
import os
import sys

from .rpc import PathClient, RPCError
from .test_framework import OrrindelTestCase
from .util import wait_until

FALLBACK_FEE = "-fallbackfee=0.0002"
MOCK_SIGNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "wallet", "mock_signer.py")
DEVICE_FINGERPRINT = "0a0b0c0d"


def units(amount):
    """A JSON amount (eight decimals) in the smallest unit."""
    return round(amount * 100_000_000)


def wallet_state(wallet):
    """What a refused or held-back command must leave alone: balances, coins, locks and the record count."""
    return (wallet.call("getbalances"),
            sorted((c["txid"], c["vout"], c["amount"]) for c in wallet.call("listunspent", 0)),
            sorted((c["txid"], c["vout"]) for c in wallet.call("listlockunspent")),
            wallet.call("getwalletinfo")["txcount"])


def restore_requests(wallet, timestamp):
    """importdescriptors requests that give another wallet every private descriptor of this one as it stands (active,
    internal, range and next index kept), each with the timestamp."""
    requests = []
    for descriptor in wallet.call("listdescriptors", True)["descriptors"]:
        request = {"desc": descriptor["desc"], "timestamp": timestamp, "active": descriptor["active"]}
        for key in ("internal", "range", "next_index"):
            if key in descriptor:
                request[key] = descriptor[key]
        requests.append(request)
    return requests


def trusted_and_safe(wallet):
    """(the trusted balance, the sum of listunspent's safe coins) in the smallest unit: after any test that makes no
    fee bump, the two are equal."""
    safe = sum(units(coin["amount"]) for coin in wallet.call("listunspent", 0) if coin["safe"])
    return units(wallet.call("getbalances")["mine"]["trusted"]), safe


class StandInSigner:
    """The "-signer" stand-in (test/wallet/mock_signer.py) as one device of DEVICE_FINGERPRINT, told through its
    configuration file in tmpdir what to answer; signed_file is where a test puts the PSBT it is to sign with."""

    def __init__(self, tmpdir):
        self.config = os.path.join(tmpdir, "signer.json")
        self.signed_file = os.path.join(tmpdir, "signed.psbt")
        self.answer([], {})

    def arg(self):
        return f"-signer={sys.executable} {os.path.abspath(MOCK_SIGNER)} --config {self.config}"

    def answer(self, descriptors, signtx):
        """The device's descriptors (each without its branch and the closing parenthesis) and its "signtx" entry."""
        answers = {"enumerate": {"reply": [{"fingerprint": DEVICE_FINGERPRINT, "model": "stand-in"}]},
                   "getdescriptors": {"receive": [d + "/0/*)" for d in descriptors],
                                      "internal": [d + "/1/*)" for d in descriptors]},
                   "signtx": signtx}
        self.write(answers)

    def answer_account(self, xpub, signtx=None, record_dir=None):
        """A device whose account key is xpub: it lists mldsa87, mldsa and wpkh descriptors of it on both branches,
        as a device supporting these types does. record_dir: where each run records its request."""
        answers = {"enumerate": {"reply": [{"fingerprint": DEVICE_FINGERPRINT, "model": "stand-in"}]},
                   "getdescriptors": {"xpub": xpub}, "signtx": signtx or {}}
        if record_dir:
            answers["record_dir"] = record_dir
        self.write(answers)

    def write(self, answers):
        """The whole configuration, replaced at once: a run starting meanwhile reads the old or the new one."""
        with open(self.config + ".tmp", "w", encoding="utf-8") as f:
            json.dump(answers, f)
        os.replace(self.config + ".tmp", self.config)


class WalletRpcTestCase(OrrindelTestCase):
    def setUp(self):
        super().setUp()
        self.skip_unless_wallet()

    def start(self, node, since=0):
        """A client of the started node once it is ready, closed at the test's end."""
        return self.rpc_of(node, since)

    def funded_node(self, extra_args=()):
        """A listening node whose wallet "a" holds the coinbases of 101 blocks; (node, rpc, client of "a")."""
        return self.start_funded_wallet_node(["-rpcdoccheck=1", FALLBACK_FEE, "-listen=1", "-debug=net"] +
                                             list(extra_args))

    def funded_signer_node(self):
        """A funded node run with a stand-in signer and a wallet "donor" whose keys are the device's: it holds the
        private descriptor of the device's receiving keys and signs in the device's place. (rpc, client of "a",
        client of "donor", the signer, the device's descriptor as StandInSigner.answer takes it)."""
        signer = StandInSigner(self.tmpdir)
        _, rpc, a = self.funded_node([signer.arg()])
        rpc.call("createwallet", "donor")
        donor = PathClient(rpc, "/wallet/donor")
        [keys] = donor.call("gethdkeys", {"private": True})
        private = f"wpkh([{DEVICE_FINGERPRINT}]{keys['xprv']}/0/*)"
        private += "#" + rpc.call("getdescriptorinfo", private)["checksum"]
        self.assertTrue(donor.call("importdescriptors",
                                   [{"desc": private, "timestamp": "now", "range": [0, 5]}])[0]["success"])
        return rpc, a, donor, signer, f"wpkh([{DEVICE_FINGERPRINT}]{keys['xpub']}"

    def funded_device_wallet(self, rpc, a, signer, device_desc):
        """The external-signer wallet "device" of the signer's device, paid 2 by "a" in a block it has processed;
        its client. The signer then answers "signtx" with the PSBT of signer.signed_file."""
        signer.answer([device_desc], {"psbt_file": signer.signed_file})
        rpc.call("createwallet", "device", True, True, "", False, True, False, True)
        device = PathClient(rpc, "/wallet/device")
        a.call("sendtoaddress", device.call("getnewaddress", "", "bech32"), 2)
        block = rpc.call("generatetoaddress", 1, a.call("getnewaddress"))[0]
        wait_until(lambda: device.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60,
                   what="the block in the device wallet")
        return device

    @staticmethod
    def device_signed_payment(device, donor, signer, outputs):
        """A payment of the device wallet to outputs, funded and signed through the stand-in with the donor's
        signatures: (the unsigned PSBT, walletprocesspsbt's reply)."""
        unsigned = device.call("walletprocesspsbt", device.call("walletcreatefundedpsbt", [], outputs)["psbt"],
                               False)["psbt"]
        with open(signer.signed_file, "w", encoding="utf-8") as f:
            f.write(donor.call("walletprocesspsbt", unsigned, {"finalize": False})["psbt"])
        return unsigned, device.call("walletprocesspsbt", unsigned)

    def connected_wallet_node(self, target, target_rpc, wallet="b"):
        """A node connected to target (served by target_rpc), at its tip, with one empty wallet; (node, rpc)."""
        node = self.start_connected_node(target, extra_args=["-rpcdoccheck=1", FALLBACK_FEE])
        rpc = self.rpc_of(node)
        tip = target_rpc.call("getbestblockhash")
        wait_until(lambda: rpc.call("getbestblockhash") == tip, timeout=60, what="the new node at the tip")
        rpc.call("createwallet", wallet)
        return node, rpc

    def small_fs_funded_node(self, fs, wallet="funder"):
        """A node whose wallet directory is the small filesystem fs (framework.small_fs), with a wallet of that name
        holding the coinbases of 101 blocks; (node, rpc, client of the wallet)."""
        node = self.add_node([f"-walletdir={fs.path}", FALLBACK_FEE])
        node.start()
        rpc = self.rpc_of(node)
        rpc.call("createwallet", wallet)
        funded = PathClient(rpc, f"/wallet/{wallet}")
        rpc.call("generatetoaddress", 101, funded.call("getnewaddress"))
        return node, rpc, funded

    def rpc_error(self, client, method, *params):
        """The (code, message) of the call's error; fails when the call succeeds."""
        with self.assertRaises(RPCError, msg=method) as ctx:
            client.call(method, *params)
        error = ctx.exception.error
        self.assertIsInstance(error, dict, f"{method}: HTTP {ctx.exception.status} {error}")
        return error["code"], error["message"]

    def assert_trusted_is_safe_coins(self, wallet):
        """The wallet's trusted balance is the sum of its safe coins; (its balances, its coins)."""
        unspent = wallet.call("listunspent", 0)
        balances = wallet.call("getbalances")["mine"]
        safe = sum(float(c["amount"]) for c in unspent if c["safe"])
        self.assertEqual(round(float(balances["trusted"]), 8), round(safe, 8))
        return balances, unspent

    def wait_wallet_at(self, rpc, block, what="the block in the wallet"):
        """Waits until the only wallet of the node behind rpc has processed the block."""
        wait_until(lambda: rpc.call("getwalletinfo")["lastprocessedblock"]["hash"] == block, timeout=60, what=what)


def _send_answer(rpc, wallet, method, *params):
    """Whether a send that is built but not committed succeeds: the sorted inputs it spends, or its error."""
    try:
        reply = wallet.call(method, *params)
    except RPCError as e:
        return {"error": e.error}
    decoded = rpc.call("decoderawtransaction", reply["hex"])
    return {"inputs": sorted((i["txid"], i["vout"]) for i in decoded["vin"])}


def wallet_answers(rpc, wallet, outside, addresses=(), new_address=False):
    """Every answer about the wallet's coins and balances a user sees: listunspent with every field, getbalances,
    getbalance "*" at depths 0, 1 and 6 (counting reused coins on a wallet with avoid_reuse) and getbalance, whether a
    send of the whole trusted balance to outside succeeds and which inputs it spends (sendall, and a payment with the
    fee subtracted, neither committed), each receiving descriptor's next index, getaddressinfo of the addresses, and
    with new_address the next getnewaddress (which hands that address out). The wallet has handled every chain and
    mempool event the node announced before the call."""
    rpc.call("syncwithvalidationinterfacequeue")
    out = {"listunspent": wallet.call("listunspent"), "listunspent 0": wallet.call("listunspent", 0),
           "getbalances": wallet.call("getbalances")}
    reuse = [False] if wallet.call("getwalletinfo").get("avoid_reuse") else []
    for depth in (0, 1, 6):
        out[f"getbalance * {depth}"] = wallet.call("getbalance", "*", depth, True, *reuse)
    out["getbalance"] = wallet.call("getbalance")
    trusted = out["getbalances"]["mine"]["trusted"]
    out["sendall"] = _send_answer(rpc, wallet, "sendall", [outside], None, "unset", None, {"add_to_wallet": False})
    out["send trusted, fee subtracted"] = _send_answer(
        rpc, wallet, "send", {outside: trusted}, None, "unset", None,
        {"add_to_wallet": False, "subtract_fee_from_outputs": [0]})
    # Receiving descriptors only, and without their ranges: how far ahead a wallet derives depends on when it last
    # topped up, and a change key that a send reserved and gave back stays taken in the file.
    out["next indexes"] = sorted((d["desc"], d.get("next_index"))
                                 for d in wallet.call("listdescriptors")["descriptors"] if not d["internal"])
    for address in addresses:
        out[f"getaddressinfo {address}"] = wallet.call("getaddressinfo", address)
    if new_address:
        out["getnewaddress"] = wallet.call("getnewaddress")
    return out


# Each rebuilt copy gets a name of its own: a restore refuses a wallet directory that exists.
_rebuilt_copies = itertools.count()


@contextlib.contextmanager
def rebuilt_copy(rpc, name, backup_dir):
    """A client of a copy of the wallet rebuilt from a backup of its file taken on entry, restored under another name
    and unloaded on exit; the live wallet keeps running."""
    copy = f"{name}.rebuilt.{next(_rebuilt_copies)}"
    path = os.path.join(backup_dir, f"{copy}.bak")
    PathClient(rpc, f"/wallet/{name}").call("backupwallet", path)
    rpc.call("restorewallet", copy, path)
    try:
        yield PathClient(rpc, f"/wallet/{copy}")
    finally:
        rpc.call("unloadwallet", copy)


def rebuilt_answers(rpc, name, outside, backup_dir, addresses=(), new_address=False):
    """(the live wallet's answers, those of a copy rebuilt from its file just before)."""
    with rebuilt_copy(rpc, name, backup_dir) as copy:
        live_answers = wallet_answers(rpc, PathClient(rpc, f"/wallet/{name}"), outside, addresses, new_address)
        return live_answers, wallet_answers(rpc, copy, outside, addresses, new_address)


def whole_trusted_balance_sent(wallet, outside):
    """sendtoaddress of the wallet's whole trusted balance to outside with the fee subtracted, committed: the sorted
    inputs it spent, or its error. On a node run with -walletbroadcast=0 no other wallet sees the payment."""
    trusted = wallet.call("getbalances")["mine"]["trusted"]
    try:
        txid = wallet.call("sendtoaddress", outside, trusted, "", "", True)
    except RPCError as e:
        return {"error": e.error}
    decoded = wallet.call("gettransaction", txid, False, True)["decoded"]
    return {"inputs": sorted((i["txid"], i["vout"]) for i in decoded["vin"])}


def assert_trusted_counts_safe_coins(testcase, wallet):
    """The wallet's trusted balance counted with its reused coins (getbalance "*" 0 with avoid_reuse false on a
    wallet with that flag, getbalance otherwise) is the sum of its safe coins at depth 0 (in tests without fee
    bumps)."""
    if wallet.call("getwalletinfo").get("avoid_reuse"):
        trusted = wallet.call("getbalance", "*", 0, True, False)
    else:
        trusted = wallet.call("getbalance")
    safe = sum(units(coin["amount"]) for coin in wallet.call("listunspent", 0) if coin["safe"])
    testcase.assertEqual(units(trusted), safe, wallet.path)
