#!/usr/bin/env python3
# Writes COUNT generated messages, one file each ("00000001", ...) in DIRECTORY, LF line
# ends, the same bytes on every run: mostly short and medium text, every eighth with a
# base64 attachment, a few body lines beginning "From " or ".".
#   bench/pop3-messages.py COUNT DIRECTORY
import base64
import os
import random
import sys

count, path = int(sys.argv[1]), sys.argv[2]
rng = random.Random(1998)
words = ("mail retrieval spool header body message server client mailbox line text "
         "the of and to in is for on with as by at from this that").split()


def paragraph(lines):
    out = []
    for _ in range(lines):
        line = " ".join(rng.choice(words) for _ in range(rng.randint(6, 13)))
        # Lines a mailbox must escape or a POP3 server must byte-stuff turn up too.
        roll = rng.random()
        if roll < 0.01:
            line = "From " + line
        elif roll < 0.02:
            line = "." + line
        out.append(line)
    return "\n".join(out) + "\n"


os.makedirs(path, exist_ok=True)
for i in range(count):
    with open(os.path.join(path, f"{i + 1:08d}"), "w", newline="\n") as f:
        sender = f"sender{i % 211}@example.org"
        minute, second = (i // 60) % 60, i % 60
        f.write(f"From: Sender {i % 211} <{sender}>\nTo: alice@example.org\n"
                f"Subject: Benchmark message {i}\n"
                f"Date: Thu, 31 Dec 2026 10:{minute:02d}:{second:02d} +0000\n"
                f"Message-ID: <bench.{i}@example.org>\n")
        kind = rng.random()
        text_lines = rng.randint(5, 40) if kind < 0.7 else rng.randint(80, 300)
        if i % 8 == 7:
            boundary = f"=-=bench{i}=-="
            blob = rng.randbytes(rng.randint(20_000, 120_000))
            encoded = base64.encodebytes(blob).decode("ascii")
            f.write(f"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"{boundary}\"\n\n")
            f.write(f"--{boundary}\nContent-Type: text/plain; charset=us-ascii\n\n")
            f.write(paragraph(text_lines))
            f.write(f"\n--{boundary}\nContent-Type: application/octet-stream; name=\"data{i}.bin\"\n"
                    f"Content-Transfer-Encoding: base64\n"
                    f"Content-Disposition: attachment; filename=\"data{i}.bin\"\n\n")
            f.write(encoded)
            f.write(f"\n--{boundary}--\n")
        else:
            f.write("\n")
            f.write(paragraph(text_lines))
