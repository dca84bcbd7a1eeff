#!/usr/bin/env python3
"""Runs the command examples of Markdown documents and compares their output.

Usage: run_doc_examples.py --bin <folder of the built tools> <document.md>...

Every fenced block whose info string is `console` is an example. In it, a line that begins
with `$ ` is a command (a command line ending in a backslash goes on to the next line);
the lines up to the next command are its expected output. Each block runs as one bash
script in a new empty folder, with the tools' folder first on PATH, standard input from
/dev/null and standard error shown with standard output, as a terminal shows them. In the
expected output, `...` stands for any text within a line, and a line that is only `...`
for any number of lines. Exits 1, naming each difference, when an output differs.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

MARK = "\x1e"


def examples(path):
    """Yields (line number, [(command, [expected lines])]) for each console block."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```console":
            start = i + 1
            steps = []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                line = lines[i]
                if line.startswith("$ "):
                    command = line[2:]
                    while command.endswith("\\") and i + 1 < len(lines):
                        i += 1
                        command += "\n" + lines[i]
                    steps.append((command, []))
                elif steps:
                    steps[-1][1].append(line)
                else:
                    raise SystemExit(f"{path}:{i + 1}: output before the first command")
                i += 1
            yield start, steps
        i += 1


def pattern(expected):
    """The regular expression that an output must match in full."""
    parts = []
    for line in expected:
        if line == "...":
            parts.append("(?:[^\n]*(?:\n|$))*?")
            continue
        pieces = [re.escape(p) for p in line.split("...")]
        parts.append("[^\n]*".join(pieces) + "\n")
    return re.compile("".join(parts), re.S)


def run_block(steps, bin_dir, timeout):
    # Each command's status is kept across the marker printed before the next one, so
    # that `echo $?` shows it.
    script = ["exec 2>&1", "status=0"]
    for n, (command, _) in enumerate(steps):
        script.append(f"printf '{MARK}%d{MARK}' {n}; (exit $status)")
        script.append(command)
        script.append("status=$?")
    script.append(f"printf '{MARK}end{MARK}'")
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")
    with tempfile.TemporaryDirectory(prefix="doc-example-") as folder:
        done = subprocess.run(["bash", "-c", "\n".join(script)], cwd=folder, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              timeout=timeout)
    text = done.stdout.decode("utf-8", errors="replace")
    outputs = {}
    for match in re.finditer(f"{MARK}(\\d+){MARK}(.*?)(?={MARK})", text, re.S):
        outputs[int(match.group(1))] = match.group(2)
    return outputs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()
    failures = 0
    count = 0
    for document in args.documents:
        for line, steps in examples(document):
            outputs = run_block(steps, os.path.abspath(args.bin), args.timeout)
            for n, (command, expected) in enumerate(steps):
                count += 1
                got = outputs.get(n)
                shown = got if got is None or got.endswith("\n") or got == "" else got + "\n"
                if shown is None or not pattern(expected).fullmatch(shown):
                    failures += 1
                    print(f"FAIL {document}:{line}: $ {command}")
                    print("  expected:\n    " + "\n    ".join(expected))
                    print("  got:\n    " + ("(did not run)" if got is None
                                            else "\n    ".join(got.rstrip("\n").split("\n"))))
                else:
                    print(f"ok   $ {command.splitlines()[0]}")
    print(f"{count - failures} of {count} examples print what their documents say")
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
