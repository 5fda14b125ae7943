"""A handle on one orrindeld process: start on regtest with its own data directory and ports on 127.0.0.1,
wait for log lines, stop with a signal (killing it when it does not stop), and read its files.

Later additions (RPC client, P2P test peer, mini wallet) attach to a running TestNode through its ports and
data directory."""

import contextlib
import os
import signal
import subprocess
import sys
import time

from .util import TestFailure, free_port, process_alive, wait_until

STOP_TIMEOUT = 60.0

# No port mapping in any test: with the defaults a listening node asks the machine's gateway for a mapping (PCP and
# NAT-PMP requests), traffic that must never leave the machine. A test of port mapping names its own fake gateway.
NO_PORT_MAPPING = ["-natpmp=0", "-upnp=0"]


class TestNode:
    def __init__(self, binary, datadir, extra_args=None, index=0):
        self.binary = binary
        self.datadir = datadir
        self.index = index
        self.extra_args = list(extra_args or [])
        # Automatic outbound connections stay off (see outbound_args) unless a test whose address book can hold
        # only loopback or no addresses sets this.
        self.automatic_outbound = False
        # Words before the binary on the command line: a runner that starts it under another user or with lowered
        # limits (see framework.unprivileged), and then execs it, so that the process is the node itself.
        self.command_prefix = []
        self.p2p_port = free_port()
        self.rpc_port = free_port()
        self.process = None
        self.stdout_path = os.path.join(datadir, f"stdout.{index}.txt")
        self.stderr_path = os.path.join(datadir, f"stderr.{index}.txt")
        os.makedirs(datadir, exist_ok=True)

    # --- paths -------------------------------------------------------------------------------------------------

    @property
    def chain_dir(self):
        return os.path.join(self.datadir, "regtest")

    @property
    def debug_log_path(self):
        return os.path.join(self.chain_dir, "debug.log")

    @property
    def pid_file_path(self):
        return os.path.join(self.chain_dir, "orrindeld.pid")

    def base_args(self):
        # No onion service unless a test asks for one (a later -listenonion=1 wins): a node must not reach a Tor
        # control port or start a "tor" program that happens to be on the test machine. No discovery of the
        # machine's own addresses either: it resolves the host name, which may ask a name server.
        return [f"-datadir={self.datadir}", "-regtest", f"-port={self.p2p_port}", f"-rpcport={self.rpc_port}",
                "-listenonion=0", "-discover=0", *NO_PORT_MAPPING]

    def listen_args(self, args):
        """Where the node listens: only on 127.0.0.1, never on the any-addresses the daemon binds by default. The
        node's P2P port, and when the test turns onion listening on, the onion service's default target (the P2P
        port plus one) as its "=onion" bind. Nothing when the test names its own -bind or -whitebind or turns
        listening off."""
        if any(a.startswith(("-bind=", "-whitebind=")) or a in ("-listen=0", "-nolisten") for a in args):
            return []
        binds = [f"-bind=127.0.0.1:{self.p2p_port}"]
        if "-listenonion=1" in args:
            binds.append(f"-bind=127.0.0.1:{self.p2p_port + 1}=onion")
        return binds

    def outbound_args(self, args):
        """No automatic outbound connections unless the test names its own -connect: a node whose address book
        learns routable addresses (an "addr" message, addpeeraddress) would otherwise dial them. -addnode and the
        RPC's connections still work."""
        if self.automatic_outbound or any(a.startswith(("-connect", "-noconnect")) for a in args):
            return []
        return ["-connect=0"]

    def command(self, extra_args=None):
        args = self.base_args() + self.extra_args + list(extra_args or [])
        return self.command_prefix + [self.binary] + args + self.listen_args(args) + self.outbound_args(args)

    # --- one-shot runs -----------------------------------------------------------------------------------------

    def run_once(self, extra_args=None, timeout=60.0, with_base_args=True):
        """Runs orrindeld to completion (help, version, a failing start). Returns (status, stdout, stderr). Without
        the base arguments the command still turns port mapping off, and its default data directory lies in the
        node's own: a run without -datadir writes the default directory's settings file, which tests running at the
        same time would otherwise share."""
        cmd = (self.command(extra_args) if with_base_args
               else self.command_prefix + [self.binary] + list(extra_args or []) + NO_PORT_MAPPING)
        env = None
        if not with_base_args:
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.datadir, "xdg-data"))
        try:
            done = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                                  env=env)
        except subprocess.TimeoutExpired as e:
            raise TestFailure(f"{cmd} did not finish within {timeout}s") from e
        return done.returncode, done.stdout, done.stderr

    # --- a running node ----------------------------------------------------------------------------------------

    def start(self, extra_args=None, cwd=None, env=None):
        """env: variables added to the test's own environment for this process only."""
        if self.process is not None:
            raise TestFailure("node already started")
        self._stdout = open(self.stdout_path, "w")
        self._stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen(self.command(extra_args), stdin=subprocess.DEVNULL, stdout=self._stdout,
                                        stderr=self._stderr, cwd=cwd,
                                        env=None if env is None else dict(os.environ, **env))

    @contextlib.contextmanager
    def fd_limited(self, limit):
        """Within it, the node's processes (start(), run_once()) are limited to `limit` open files (soft and hard), as
        a service manager or a container sets it: through a wrapper that sets the limit and then executes the
        daemon."""
        wrapper = os.path.join(self.datadir, f"fd-limited-orrindeld-{limit}")
        with open(wrapper, "w") as f:
            f.write(f"#!{sys.executable}\n"
                    "import os, resource, sys\n"
                    f"resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, {limit}))\n"
                    f"os.execv({self.binary!r}, [{self.binary!r}] + sys.argv[1:])\n")
        os.chmod(wrapper, 0o700)
        binary, self.binary = self.binary, wrapper
        try:
            yield
        finally:
            self.binary = binary

    def start_with_fd_limit(self, limit, extra_args=None):
        """start(), the process limited to `limit` open files (fd_limited)."""
        with self.fd_limited(limit):
            self.start(extra_args)

    def wait_for_log(self, text, timeout=60.0, since=0):
        """Waits until debug.log contains text (after its first since characters); fails early when the process
        exits."""
        def found():
            if text in self.read_debug_log()[since:]:
                return True
            if self.process is not None and self.process.poll() is not None:
                raise TestFailure(f"orrindeld exited with {self.process.returncode} before logging {text!r}; "
                                  f"stderr: {self.read_stderr()!r}")
            return False
        wait_until(found, timeout=timeout, what=f"log line {text!r}")

    def debug_log_size(self):
        """The debug.log's length in bytes: the offset for wait_for_log_after."""
        try:
            return os.path.getsize(self.debug_log_path)
        except FileNotFoundError:
            return 0

    def wait_for_log_after(self, offset, text, timeout=60.0, interval=0.002):
        """Like wait_for_log, but reads only what was written after byte offset and polls often: for a test that
        must act within milliseconds of the line. A node started in a data directory without a debug.log creates
        it as it starts."""
        wanted = text.encode()
        seen = b""
        deadline = time.monotonic() + timeout

        def check(exited):
            if exited:
                raise TestFailure(f"orrindeld exited with {self.process.returncode} before logging {text!r}; "
                                  f"stderr: {self.read_stderr()!r}")
            if time.monotonic() > deadline:
                raise TestFailure(f"timed out after {timeout}s waiting for log line {text!r}")
            time.sleep(interval)

        def exited():
            return self.process is not None and self.process.poll() is not None

        while not os.path.exists(self.debug_log_path):
            check(exited())
        with open(self.debug_log_path, "rb") as f:
            f.seek(offset)
            while True:
                # The exit is seen before the read: a line written just before the node exited still counts.
                gone = exited()
                seen += f.read()
                if wanted in seen:
                    return
                # A line may be cut between reads; keep only the tail that could hold its start.
                seen = seen[-len(wanted):]
                check(gone)

    def wait_started(self, timeout=60.0, since=0):
        """since: the debug.log length before a restart, whose earlier runs logged the same line."""
        self.wait_for_log("init message: Done loading", timeout=timeout, since=since)

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends sig and waits for the exit; kills the process when it does not stop in time. Returns the status."""
        if self.process is None:
            return None
        try:
            if self.process.poll() is None:
                self.process.send_signal(sig)
            try:
                status = self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise TestFailure(f"orrindeld did not stop within {timeout}s after signal {sig}; killed")
            return status
        finally:
            self.process = None
            self._stdout.close()
            self._stderr.close()

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process is not None:
            self.process = None
            self._stdout.close()
            self._stderr.close()

    # --- files -------------------------------------------------------------------------------------------------

    def read_debug_log(self):
        try:
            with open(self.debug_log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def read_stderr(self):
        try:
            with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def read_pid_file(self):
        with open(self.pid_file_path) as f:
            return f.read()


def stop_pid(pid, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
    """Stops a process that is not our child (a daemon): signal, wait, SIGKILL when it does not stop."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while process_alive(pid):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            raise TestFailure(f"process {pid} did not stop within {timeout}s; killed")
        time.sleep(0.05)


class OtherNetworkNode(TestNode):
    """A node on another network than regtest ("" is the main network, else "testnet4" and the like) that connects to
    no one and does not listen: for the refusals and checks that only hold off regtest."""

    def __init__(self, binary, datadir, index, network):
        super().__init__(binary, datadir, index=index)
        self.network = network

    @property
    def chain_dir(self):
        return os.path.join(self.datadir, self.network) if self.network else self.datadir

    def base_args(self):
        network = [f"-{self.network}"] if self.network else []
        return [f"-datadir={self.datadir}", *network, "-connect=0", "-listen=0", f"-port={self.p2p_port}",
                f"-rpcport={self.rpc_port}", "-listenonion=0", "-discover=0", *NO_PORT_MAPPING]
