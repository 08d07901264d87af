#!/usr/bin/env python3
"""Every text the service prints or records is in the message reference.

The texts are taken from the service's sources (the format of each trace, print and record
call; the last string of the call, as a helper passes its format after its key) and from the
[Resource] section of the log library's resource file, so that a new or reworded message
that the reference does not explain fails here.

Usage: messages_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

CALLS = re.compile(r'\b(trace\w*|record\w*|printf|Report|readAddressKey|readLeaseField)\s*\(')
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')


def call_args(text, start):
    """The text of a call's arguments, from just after its opening parenthesis."""
    depth, i = 1, start
    while depth and i < len(text):
        if text[i] == '"':
            i = LITERAL.match(text, i).end()
            continue
        depth += {'(': 1, ')': -1}.get(text[i], 0)
        i += 1
    return text[start:i - 1]


def source_texts(src):
    texts = set()
    for path in sorted((src / 'src').rglob('*.cpp')):
        if path.name == 'trace.cpp':  # the mechanism: its formats are "%s"
            continue
        text = path.read_text()
        for call in CALLS.finditer(text):
            literals = LITERAL.findall(call_args(text, call.end()))
            if literals and re.search('[A-Za-z]', literals[-1]):
                texts.add((path.relative_to(src), literals[-1].replace('\\n', '').rstrip()))
    return texts


def resource_texts(src):
    texts, inside = set(), False
    ini = src / 'platform/logc/TarnQuillet.ini'
    for line in ini.read_text().splitlines():
        if line.startswith('['):
            inside = line.strip() == '[Resource]'
        elif inside and re.match(r'\d+\s*=', line):
            texts.add((ini.relative_to(src), line.split('=', 1)[1].strip()))
    return texts


def main():
    src = pathlib.Path(sys.argv[1])
    reference = (src / 'doc/messages.md').read_text()
    texts = source_texts(src) | resource_texts(src)
    missing = sorted((str(p), t) for p, t in texts if t not in reference)
    for path, text in missing:
        print(f'FAIL: {path}: "{text}" is not in doc/messages.md')
    if not texts:
        print('FAIL: no message texts found: update this test')
        return 1
    print(f'{"FAIL" if missing else "PASS"}: {len(texts) - len(missing)} of {len(texts)} '
          'message texts are in doc/messages.md')
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
