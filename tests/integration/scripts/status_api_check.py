#!/usr/bin/env python3
"""Strict checks of the status API's documents, independent of the server's writer.

status_api_check.py json    < body   exit 0 when the body is one valid JSON object in UTF-8
status_api_check.py metrics < body   exit 0 when the body is valid Prometheus text
                                     exposition format (0.0.4); prints one
                                     "name{labels} value" line per sample, labels sorted
"""
import json
import re
import sys

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\\\|\\"|\\n)*"'
SAMPLE = re.compile(rf"^({NAME})(?:\{{((?:{LABEL})(?:,{LABEL})*)?,?\}})? (\S+)(?: (-?\d+))?$")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def check_json(data):
    try:
        text = data.decode("utf-8", errors="strict")
    except UnicodeDecodeError as e:
        fail(f"not UTF-8: {e}")

    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            fail(f"duplicate keys {keys}")
        return dict(pairs)

    def no_constants(name):
        fail(f"non-standard constant {name}")

    try:
        doc = json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constants)
    except ValueError as e:
        fail(f"invalid JSON: {e}")
    if not isinstance(doc, dict):
        fail("not an object")


def check_metrics(data):
    text = data.decode("utf-8", errors="strict")
    if not text.endswith("\n"):
        fail("no final line feed")
    typed, helped, seen_samples, out = {}, set(), set(), []
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP "):
            name = line.split(" ", 3)[2]
            if name in helped:
                fail(f"second HELP for {name}")
            helped.add(name)
        elif line.startswith("# TYPE "):
            parts = line.split(" ")
            if len(parts) != 4 or parts[3] not in TYPES:
                fail(f"bad TYPE line: {line}")
            if parts[2] in typed or parts[2] in seen_samples:
                fail(f"TYPE of {parts[2]} repeated or after its samples")
            typed[parts[2]] = parts[3]
        elif line.startswith("#"):
            continue
        else:
            m = SAMPLE.match(line)
            if not m:
                fail(f"bad sample line: {line!r}")
            name, labels, value = m.group(1), m.group(2) or "", m.group(3)
            try:
                float(value)
            except ValueError:
                fail(f"bad value: {line!r}")
            if name not in typed:
                fail(f"sample before its TYPE: {name}")
            if typed[name] == "counter" and not name.endswith("_total"):
                fail(f"counter without _total: {name}")
            key = name + "{" + ",".join(sorted(re.findall(LABEL, labels))) + "}"
            if key in seen_samples:
                fail(f"duplicate series {key}")
            seen_samples.add(key)
            seen_samples.add(name)
            out.append(f"{key} {value}")
    print("\n".join(out))


def main():
    data = sys.stdin.buffer.read()
    if len(sys.argv) != 2 or sys.argv[1] not in ("json", "metrics"):
        fail(__doc__)
    (check_json if sys.argv[1] == "json" else check_metrics)(data)


main()
