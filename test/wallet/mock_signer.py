#!/usr/bin/env python3
"""A stand-in for the "-signer" program, run by the tests through the node's own program runner.

The test names a JSON configuration file in the command text: "mock_signer.py --config <file>". The file holds
one object per request, keyed "enumerate", "getdescriptors", "displayaddress" and "signtx", each with:

  "reply"      the JSON value to answer with, written as one line (an object is merged with "psbt_file" below);
  "text"       raw text to answer with instead, for answers that are not JSON;
  "psbt_file"  a file holding a base64 PSBT the test prepared: the answer gets it as "psbt";
  "receive", "internal"  (getdescriptors only) the descriptor arrays to answer with;
  "xpub"       (getdescriptors only) the device's account key: the answer lists, as a device that supports these
               types does, an mldsa87, an mldsa and a wpkh descriptor of it on each branch ("receive" /0/*,
               "internal" /1/*), with the key origin of the request's "--fingerprint";
  "exit_code"  the exit status (default 0);
  "stderr"     text written to standard error;
  "sleep"      seconds to wait, after recording the run and before answering, as a device waiting for its user;
  "wake_file"  with "sleep": a path whose appearance ends the wait early, so that a test decides when it ends.

A request without an entry answers {"error": "unconfigured request <name>"}. When the configuration has
"record_dir", each run writes "<request>.args" (its whole command line, the words joined by single spaces, as the
runner received them) and "<request>.stdin" (the exact bytes of its standard input) into that directory.

The request is the first word after the options; with "--stdin" it is the first word of standard input instead.
What a device would make of the request's arguments is left to the configuration: the mock answers as told.
"""

import json
import os
import sys
import time

# The script types a device lists for its account key, in the order it lists them.
DEVICE_TYPES = ("mldsa87", "mldsa", "wpkh")

# Options that take a value; the request word is the first word that is neither one of them nor their value.
VALUED_OPTIONS = ("--config", "--fingerprint", "--chain")


def parse_arguments(words):
    options = {}
    rest = []
    i = 0
    while i < len(words):
        word = words[i]
        if word in VALUED_OPTIONS and i + 1 < len(words):
            options[word] = words[i + 1]
            i += 2
        elif word == "--stdin":
            options[word] = True
            i += 1
        else:
            rest = words[i:]
            break
    return options, rest


def main():
    options, rest = parse_arguments(sys.argv[1:])
    config_path = options.get("--config")
    if config_path is None:
        sys.stderr.write("mock signer: no --config\n")
        return 2
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)

    stdin_bytes = sys.stdin.buffer.read()
    if "--stdin" in options:
        request = stdin_bytes.decode("utf-8", errors="replace").split(" ", 1)[0]
    else:
        request = rest[0] if rest else ""

    record_dir = config.get("record_dir")
    if record_dir and request:
        with open(os.path.join(record_dir, request + ".args"), "w", encoding="utf-8") as f:
            f.write(" ".join(sys.argv))
        with open(os.path.join(record_dir, request + ".stdin"), "wb") as f:
            f.write(stdin_bytes)

    entry = config.get(request)
    if entry is None:
        print(json.dumps({"error": f"unconfigured request {request or '(none)'}"}))
        return 0
    if "sleep" in entry:
        deadline = time.monotonic() + float(entry["sleep"])
        wake_file = entry.get("wake_file")
        while time.monotonic() < deadline and not (wake_file and os.path.exists(wake_file)):
            time.sleep(0.01)
    if "stderr" in entry:
        sys.stderr.write(entry["stderr"])

    if "text" in entry:
        sys.stdout.write(entry["text"] + "\n")
    else:
        reply = entry.get("reply", {})
        if request == "getdescriptors" and "xpub" in entry:
            key = f"[{options.get('--fingerprint', '')}]{entry['xpub']}"
            reply = {branch: [f"{kind}({key}/{index}/*)" for kind in DEVICE_TYPES]
                     for branch, index in (("receive", 0), ("internal", 1))}
        elif request == "getdescriptors" and ("receive" in entry or "internal" in entry):
            reply = {"receive": entry.get("receive", []), "internal": entry.get("internal", [])}
        if "psbt_file" in entry:
            with open(entry["psbt_file"], encoding="ascii") as f:
                reply = dict(reply, psbt=f.read().strip())
        print(json.dumps(reply))
    sys.stdout.flush()
    return int(entry.get("exit_code", 0))


if __name__ == "__main__":
    sys.exit(main())
