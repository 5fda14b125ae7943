#!/usr/bin/env python3
"""Runs end-to-end tests as a loaded machine runs them: N copies of a test at once, pinned to N cores, beside busy
loops on M cores, for R rounds, and prints how many copies of each test and of each of its cases passed. Not an
end-to-end test itself: ctest never runs it.

    python3 test/load/run_under_load.py --orrindeld build/test/src/orrindeld --cores 0-5 --busy 1-5 --rounds 2 \
        rpc_net.py rpc_fd_limit_flood.py rpc_idle_and_unread_clients.py:test_unread_rest_replies_are_bounded

A test is a file of test/functional, optionally with ":<case>" for one case of it (several -k patterns may be given
as ":a,b"). Each round starts --copies copies (one per core of --cores unless given) of one test at once, each in a
session of its own with every process it starts (the daemons, the attackers' processes) on the cores of --cores;
--busy names the cores that each get a busy loop for the whole run (cores of --cores among them to share them with
the tests, others to load the machine beside them). A round that outlasts --round-timeout has its copies killed
(counted as failed), so every round is bounded. Each copy's output and temporary directory are under --logs
(the temporary directories are removed after each round unless --keep); a failed copy's first failure is printed.
Exit status: 0 when every copy passed, 1 otherwise."""

import argparse
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FUNCTIONAL = os.path.join(ROOT, "test", "functional")
TEST_DATA = os.path.join(ROOT, "test", "data")
# What unittest prints of each case it started (verbosity 2), and the head of each failure in its summary.
STARTED = re.compile(r"^(test_\w+) \([\w.]+\)", re.M)
FAILED = re.compile(r"^(?:FAIL|ERROR): (test_\w+) \([\w.]+\)(?: \[(.*)\]| \((.*)\))?\n-+\n(.*?)(?=^=+$|^-+$)",
                    re.M | re.S)
# A failure's message is cut to this many characters (an assertIn over a whole debug log prints all of it).
MESSAGE_CHARS = 400
# How long a killed round's copies get to stop their daemons before they are killed outright.
TERM_GRACE = 10


def cpu_list(text):
    """"0-5,8" -> [0, 1, 2, 3, 4, 5, 8]."""
    cpus = []
    for part in text.split(","):
        if not part:
            continue
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


class Copy:
    """One copy of a test, in a session of its own, pinned to the test cores."""

    def __init__(self, spec, binary, cores, directory):
        self.file, _, cases = spec.partition(":")
        self.directory = directory
        self.tmp = os.path.join(directory, "tmp")
        os.makedirs(self.tmp)
        command = [sys.executable, os.path.join(FUNCTIONAL, self.file), "--orrindeld", binary]
        for case in filter(None, cases.split(",")):
            command += ["-k", case]
        env = dict(os.environ, TMPDIR=self.tmp)
        env.setdefault("ORRINDEL_TEST_DATA", TEST_DATA)
        # The test programs of the daemon's build that some tests use, as ctest names them.
        build = os.path.dirname(os.path.dirname(binary))
        for name, program in (("ORRINDEL_MAKE_REGTEST_FILES", "make_regtest_files"), ("ORRINDEL_ZMQ_SUB", "zmq_sub")):
            path = os.path.join(build, "test", program)
            if os.access(path, os.X_OK):
                env.setdefault(name, path)
        self.stdout = open(os.path.join(directory, "stdout"), "w")
        self.stderr = open(os.path.join(directory, "stderr"), "w")
        self.process = subprocess.Popen(command, cwd=FUNCTIONAL, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.stdout, stderr=self.stderr, start_new_session=True,
                                        preexec_fn=lambda: os.sched_setaffinity(0, cores))
        self.timed_out = False

    def signal_all(self, sig):
        try:
            os.killpg(self.process.pid, sig)  # the copy's session: the test, its daemons and attackers
        except ProcessLookupError:
            pass

    def finish(self, keep):
        self.stdout.close()
        self.stderr.close()
        if not keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        with open(os.path.join(self.directory, "stderr")) as f:
            output = f.read()
        started = STARTED.findall(output)
        failures = {}
        for case, old_subtest, subtest, text in FAILED.findall(output):
            subtest = subtest or old_subtest
            # The exception's own line: the first after the traceback's indented frames.
            raised = [line for line in text.strip().splitlines()
                      if line.strip() and not line.startswith((" ", "Traceback", "During handling"))]
            message = f"{f'({subtest}) ' if subtest else ''}{raised[0] if raised else '?'}"
            failures.setdefault(case, message[:MESSAGE_CHARS])
        if self.timed_out:
            failures.setdefault(started[-1] if started else "?", "killed: the round outlasted --round-timeout")
        passed = self.process.returncode == 0 and not failures
        return passed, started, failures


def busy_loops(cores):
    loops = []
    for core in cores:
        loops.append(subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL,
                                      preexec_fn=lambda core=core: os.sched_setaffinity(0, {core})))
    return loops


def run_round(spec, args, cores, logs, round_number):
    copies = []
    for index in range(args.copies or len(cores)):
        directory = os.path.join(logs, f"{spec.replace(':', '-').replace(',', '+')}.r{round_number}.c{index}")
        os.makedirs(directory)
        copies.append(Copy(spec, args.orrindeld, cores, directory))
    deadline = time.monotonic() + args.round_timeout
    for copy in copies:
        try:
            copy.process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            copy.timed_out = True
    late = [copy for copy in copies if copy.timed_out]
    for copy in late:
        copy.signal_all(signal.SIGTERM)
    for copy in late:
        try:
            copy.process.wait(timeout=TERM_GRACE)
        except subprocess.TimeoutExpired:
            pass
        copy.signal_all(signal.SIGKILL)
        copy.process.wait()
    return [(copy.directory, *copy.finish(args.keep)) for copy in copies]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--orrindeld", required=True)
    parser.add_argument("--cores", default="0-5", help="the cores every copy runs on (default 0-5)")
    parser.add_argument("--busy", default="", help="cores that each get a busy loop (default none)")
    parser.add_argument("--copies", type=int, default=0, help="copies at once (default: one per core of --cores)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--round-timeout", type=float, default=1200, help="seconds a round may take (default 1200)")
    parser.add_argument("--logs", help="where each copy's output goes (default: a new directory under /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the copies' temporary directories")
    parser.add_argument("tests", nargs="+", help="test/functional file names, each optionally :case[,case...]")
    args = parser.parse_args()
    args.orrindeld = os.path.abspath(args.orrindeld)
    cores = cpu_list(args.cores)
    busy = cpu_list(args.busy)
    logs = args.logs or tempfile.mkdtemp(prefix="run_under_load_")
    os.makedirs(logs, exist_ok=True)
    copies = args.copies or len(cores)
    print(f"{copies} copies at once on cores {args.cores}, busy loops on {args.busy or 'no core'}, {args.rounds} "
          f"rounds; output in {logs}", flush=True)
    loops = busy_loops(busy)
    summary = []
    every_copy_passed = True
    try:
        for spec in args.tests:
            runs = []
            started = time.monotonic()
            for round_number in range(args.rounds):
                runs += run_round(spec, args, cores, logs, round_number)
            by_case = collections.defaultdict(lambda: [0, 0])
            for _, _, cases, failures in runs:
                for case in set(cases) | set(failures):
                    by_case[case][1] += 1
                    by_case[case][0] += case not in failures
            passed = sum(1 for _, ok, _, _ in runs if ok)
            every_copy_passed = every_copy_passed and passed == len(runs)
            line = f"{spec}: {passed} of {len(runs)} passed ({time.monotonic() - started:.0f} s)"
            print(line, flush=True)
            summary.append(line)
            for case, (ok, ran) in sorted(by_case.items()):
                print(f"  {case}: {ok} of {ran}")
            for directory, ok, _, failures in runs:
                for case, message in failures.items():
                    print(f"  failed {case} in {os.path.basename(directory)}: {message}")
                if not ok and not failures:
                    print(f"  failed in {os.path.basename(directory)} (no case named; see its stderr)")
            sys.stdout.flush()
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    print("\n".join(summary))
    return 0 if every_copy_passed else 1


if __name__ == "__main__":
    sys.exit(main())
