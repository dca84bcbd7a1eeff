#!/usr/bin/env python3
"""Fails when a registered test lacks what docs/testing.md asks of every test: exactly one
of the labels "unit" and "e2e", for an end-to-end test a TIMEOUT of its own (unit tests
have the test presets' default), a name that starts with its test folder's path (dots for
slashes: "engines.speech.", "packaging.", "tests." for tests/ itself), and no label
release-only in a sanitized build.

check_test_properties.py <ctest> <build dir> <tests/> <sanitized: ON|OFF>
                         <only the unit programs built: ON|OFF>
"""
import json
import pathlib
import subprocess
import sys


def is_on(value):
    return value.upper() in ("1", "ON", "TRUE", "YES", "Y")


def main(ctest, build_dir, tests_dir, sanitized, only_unit_programs):
    tests = pathlib.Path(tests_dir)
    prefixes = ["tests."] + [
        str(cmake_list.parent.relative_to(tests)).replace("/", ".") + "."
        for cmake_list in tests.glob("*/**/CMakeLists.txt")
    ]
    listing = subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build_dir],
                             check=True, capture_output=True, text=True).stdout
    registered = json.loads(listing)["tests"]
    faults = []
    for test in registered:
        name = test["name"]
        # The tsan build builds only the programs of the tests it runs (the target
        # unit_tests); the others stand there as <program>_NOT_BUILT.
        if only_unit_programs and name.endswith("_NOT_BUILT"):
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = properties.get("LABELS", [])
        if not any(name.startswith(prefix) for prefix in prefixes):
            faults.append(f"{name}: its name does not start with its test folder's path")
        if sum(label in ("unit", "e2e") for label in labels) != 1:
            faults.append(f"{name}: needs exactly one of the labels unit and e2e")
        if "e2e" in labels and "TIMEOUT" not in properties:
            faults.append(f"{name}: an end-to-end test needs a TIMEOUT")
        if sanitized and "release-only" in labels:
            faults.append(f"{name}: a release-only test in a sanitized build")
    if faults:
        print(f"{len(faults)} of {len(registered)} tests break the test conventions "
              "(docs/testing.md):\n  " + "\n  ".join(faults))
        return 1
    print(f"all {len(registered)} tests carry a kind label, and the end-to-end ones a timeout")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    ctest, build_dir, tests_dir, sanitized, only_unit = sys.argv[1:]
    sys.exit(main(ctest, build_dir, tests_dir, is_on(sanitized), is_on(only_unit)))
