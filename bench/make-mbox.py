#!/usr/bin/env python3
"""Writes a large Berkeley mbox file for the benchmarks: a fixed seed, so every run makes
the same bytes. Mixed sizes: most messages are a few kilobytes of text, about one in
twenty-five carries a base64 attachment of 20 to 200 kilobytes, so 100,000 messages come
to about 1 GB.

    bench/make-mbox.py PATH [MESSAGES]      (default 100000)
"""
import base64
import random
import sys

WORDS = ("mail message server account folder reply forward draft meeting report budget "
         "release build test review patch schedule invoice travel lunch project update "
         "question answer thanks note weekly monthly agenda minutes plan status").split()
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
ZONES = ["+0000", "-0500", "+0100", "-0800", "+0530", "+0900"]


def main():
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rng = random.Random(970920)
    text_lines = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 12))) + "\n" for _ in range(4000)]
    blob = base64.encodebytes(rng.randbytes(160 * 1024)).decode("ascii")
    subjects = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 7))).capitalize() for _ in range(3000)]
    senders = [(f"{rng.choice(WORDS).capitalize()} {rng.choice(WORDS).capitalize()}",
                f"{rng.choice(WORDS)}{i}@example{i % 7}.org") for i in range(500)]
    with open(path, "w", encoding="ascii", newline="\n") as out:
        for i in range(count):
            name, address = rng.choice(senders)
            # Dates spread over ten years, not in mailbox order.
            year, month, day = 2016 + rng.randrange(10), rng.randrange(12), 1 + rng.randrange(28)
            hour, minute, second = rng.randrange(24), rng.randrange(60), rng.randrange(60)
            weekday = DAYS[(year * 13 + month * 31 + day) % 7]
            date = f"{weekday}, {day} {MONTHS[month]} {year} {hour:02d}:{minute:02d}:{second:02d} {rng.choice(ZONES)}"
            subject = rng.choice(subjects)
            prefix = rng.choice(["", "", "", "Re: ", "Re: Re: ", "Fwd: ", "RE: "])
            parts = [
                f"From {address} {weekday} {MONTHS[month]} {day:2d} {hour:02d}:{minute:02d}:{second:02d} {year}\n",
                f"Return-Path: <{address}>\n",
                f"Received: from mx{i % 13}.example.net (mx{i % 13}.example.net [192.0.2.{i % 250}])\n"
                f"\tby mail.example.org with ESMTP id {i:08x}; {date}\n",
                f"Message-ID: <{i}.{rng.randrange(1 << 30)}@example.org>\n",
                f"Date: {date}\n",
                f"From: {name} <{address}>\n",
                "To: You <you@example.org>\n",
                f"Subject: {prefix}{subject} {i % 1000}\n",
            ]
            if i % 3 == 0:
                parts.append("Status: RO\n")
            attachment = i % 25 == 7
            if attachment:
                boundary = f"=-=b{i}=-="
                parts.append("MIME-Version: 1.0\n")
                parts.append(f'Content-Type: multipart/mixed; boundary="{boundary}"\n\n')
                parts.append(f"--{boundary}\nContent-Type: text/plain\n\n")
            else:
                parts.append("\n")
            start = rng.randrange(len(text_lines) - 120)
            body = text_lines[start:start + rng.randint(10, 110)]
            if i % 50 == 3:
                body.insert(len(body) // 2, ">From the archive, quoted\n")
            parts.extend(body)
            if attachment:
                size = rng.randint(20, 200) * 1024 * 4 // 3
                offset = rng.randrange(len(blob) - size) if size < len(blob) else 0
                chunk = blob[offset:offset + size]
                chunk = chunk[chunk.find("\n") + 1:]
                parts.append(f"--{boundary}\nContent-Type: application/octet-stream; name=\"data{i}.bin\"\n"
                             "Content-Transfer-Encoding: base64\n\n")
                parts.append(chunk)
                parts.append(f"--{boundary}--\n")
            parts.append("\n")
            out.write("".join(parts))


if __name__ == "__main__":
    main()
