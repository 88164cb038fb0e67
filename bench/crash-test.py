#!/usr/bin/env python3
"""Kills Pellwin's mailbox writers with SIGKILL at random moments, with other programs
writing into the same files, and counts what became of every message.

Run by hand from a bench build (cmake -DPELLWIN_BENCH=ON; needs build/pellwin and
build/bench/crash_driver, procmail and formail, dotlockfile, dovecot and doveadm):

    bench/crash-test.py [--trials N] [--modes spool,pop3,compact,flags,append] [--seed S]

Modes:
  spool    pellwin fetch draining a spool file, procmail delivering into the spool
  pop3     pellwin fetch from a private Dovecot, deleting on the server, procmail
           delivering into Active
  compact  deleting every third message of Active, a writer holding fcntl and dot-locks
           appending to it
  flags    turning the read flag of every message, 40 times over, dotlockfile guarding
           a writer
  append   appending messages one at a time, procmail delivering into the same mailbox

After each kill the run is repeated to its end (the recovery), then every mailbox involved
is read with Python's mailbox module. Each message is known by its Message-ID and the hash
of its body: "lost" counts messages that were not there although they had to be, "damaged"
bodies that differ or fragments without a known Message-ID, "duplicated" extra copies.
"""

import argparse
import hashlib
import json
import mailbox
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("PELLWIN_BUILD", os.path.join(TOP, "build"))
PELLWIN = os.path.join(BUILD, "pellwin")
DRIVER = os.path.join(BUILD, "bench", "crash_driver")


class Messages:
    """The messages of a trial: text by Message-ID, and the hash of each body."""

    def __init__(self, rng, tag):
        self.rng = rng
        self.tag = tag
        self.hashes = {}
        self.count = 0

    def make(self, source):
        self.count += 1
        ident = "<%s-%s-%d@crash.pellwin.test>" % (self.tag, source, self.count)
        lines = ["Line %d of %s: %s" % (k, ident, "x" * self.rng.randrange(0, 200))
                 for k in range(self.rng.randrange(1, 400))]
        body = "\n".join(lines) + "\n"
        self.hashes[ident] = body_hash(body.encode())
        return ("From crash@example.org Thu Dec 31 10:00:00 2026\n"
                "From: Crash <crash@example.org>\nTo: jane@example.org\n"
                "Subject: %s %d\nMessage-ID: %s\n\n%s" % (source, self.count, ident, body))


def body_hash(body):
    return hashlib.sha256(body.rstrip(b"\n")).hexdigest()


def read_mailboxes(paths):
    """Message-ID -> list of body hashes over the given mbox files; fragments without one."""
    found, fragments = {}, 0
    for path in paths:
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            continue
        box = mailbox.mbox(path, create=False)
        for key in box.iterkeys():
            raw = box.get_bytes(key)
            header, _, body = raw.partition(b"\n\n")
            ident = None
            for line in header.split(b"\n"):
                if line.lower().startswith(b"message-id:"):
                    ident = line.split(b":", 1)[1].strip().decode("ascii", "replace")
            if ident is None:
                fragments += 1
                if os.environ.get("CRASH_VERBOSE"):
                    print("  fragment in %s: %r" % (path, raw[:300]))
                continue
            found.setdefault(ident, []).append(body_hash(body))
        box.close()
    return found, fragments


def judge(messages, found, fragments, required, optional=()):
    """Counts for one trial: required ids must be there once, optional ones may be."""
    lost = damaged = duplicated = 0
    damaged += fragments
    for ident in list(required) + list(optional):
        copies = found.get(ident, [])
        if not copies:
            if ident in required:
                lost += 1
                if os.environ.get("CRASH_VERBOSE"):
                    print("  lost", ident)
            continue
        duplicated += len(copies) - 1
        bad = sum(1 for h in copies if h != messages.hashes[ident])
        if bad and os.environ.get("CRASH_VERBOSE"):
            print("  damaged", ident)
        damaged += bad
    damaged += sum(len(v) for k, v in found.items() if k not in messages.hashes)
    return lost, damaged, duplicated


class Home:
    """A scratch home for one trial, with the environment pellwin runs in."""

    def __init__(self, root):
        self.path = tempfile.mkdtemp(prefix="trial-", dir=root)
        os.chmod(self.path, 0o755)
        self.env = dict(os.environ)
        for name, sub in (("HOME", ""), ("XDG_CONFIG_HOME", ".config"),
                          ("XDG_DATA_HOME", ".local/share"), ("TMPDIR", "tmp")):
            self.env[name] = os.path.join(self.path, sub)
            os.makedirs(self.env[name], exist_ok=True)
        self.env.pop("DISPLAY", None)
        self.active = os.path.join(self.path, "Mailboxes", "Active.mbox", "mbox")
        os.makedirs(os.path.dirname(self.active))
        self.spool_dir = os.path.join(self.path, "spool")
        os.makedirs(self.spool_dir)
        # The system spool is one of ours, so a fetch never reads the real one.
        self.pellwin("settings", "set", "MailDirectory", json.dumps(self.spool_dir))
        self.pellwin("settings", "set", "SpoolUsername", "nobody-here")

    def pellwin(self, *args, stdin=None, check=True):
        run = subprocess.run([PELLWIN, *args], env=self.env, input=stdin, capture_output=True, text=True)
        if check and run.returncode != 0:
            raise RuntimeError("pellwin %s: %s%s" % (" ".join(args), run.stdout, run.stderr))
        return run

    def start(self, args):
        return subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def procmail_writer(home, messages, target, count, source):
    """A procmail delivery of count messages into target, one process a message. A writer
    killed while it holds the dot-lock leaves it behind; procmail takes such a lock for
    stale after LOCKTIMEOUT seconds (1024 unless set), so it is given 5 here."""
    texts = [messages.make(source) for _ in range(count)]
    script = os.path.join(home.path, "deliver-%s.sh" % source)
    with open(script, "w") as out:
        out.write("set -e\n")
        for i, text in enumerate(texts):
            path = os.path.join(home.path, "%s-%d.msg" % (source, i))
            with open(path, "w") as message:
                message.write(text)
            out.write("formail -s procmail -m LOCKTIMEOUT=5 DEFAULT=%s /dev/null < %s\nsleep 0.0$((RANDOM %% 5))\n" % (target, path))
    return subprocess.Popen(["bash", script], env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
        [i for i in messages.hashes if ("-%s-" % source) in i]


def locking_writer(home, messages, target, count, source, dotlock_program):
    """A writer that appends under an fcntl lock and the dot-lock (or dotlockfile alone)."""
    texts = [messages.make(source) for _ in range(count)]
    data = os.path.join(home.path, "%s.json" % source)
    with open(data, "w") as out:
        json.dump(texts, out)
    code = r'''
import fcntl, json, os, random, subprocess, sys, time
target, data, use_program = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
for text in json.load(open(data)):
    if use_program:
        subprocess.run(["dotlockfile", "-l", "-r", "100", target + ".lock"], check=True)
        fd = os.open(target, os.O_RDWR | os.O_APPEND | os.O_CREAT, 0o600)
    else:
        fd = os.open(target, os.O_RDWR | os.O_APPEND | os.O_CREAT, 0o600)
        fcntl.lockf(fd, fcntl.LOCK_EX)
        while True:
            try:
                os.close(os.open(target + ".lock", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
                break
            except FileExistsError:
                # A dot-lock naming a process that is gone is broken, as delivery programs do.
                try:
                    os.kill(int(open(target + ".lock").read().strip().split(",")[-1]), 0)
                except ProcessLookupError:
                    try:
                        os.unlink(target + ".lock")
                    except FileNotFoundError:
                        pass
                except ValueError:
                    # Empty: its maker was killed between creating and filling it.
                    try:
                        if time.time() - os.stat(target + ".lock").st_mtime > 10:
                            os.unlink(target + ".lock")
                    except OSError:
                        pass
                except OSError:
                    pass
                time.sleep(0.01)
    size = os.fstat(fd).st_size
    prefix = b""
    if size:
        os.lseek(fd, size - 1, os.SEEK_SET)
        if os.pread(fd, 1, size - 1) != b"\n":
            prefix = b"\n"
        prefix += b"\n" if size >= 2 and os.pread(fd, 2, size - 2) != b"\n\n" else b""
    os.write(fd, prefix + text.encode() + b"\n")
    os.fsync(fd)
    if use_program:
        os.close(fd)
        subprocess.run(["dotlockfile", "-u", target + ".lock"], check=True)
    else:
        os.unlink(target + ".lock")
        fcntl.lockf(fd, fcntl.LOCK_UN)
        os.close(fd)
    time.sleep(random.random() / 50)
'''
    return subprocess.Popen([sys.executable, "-c", code, target, data, "1" if dotlock_program else "0"],
                            env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
        [i for i in messages.hashes if ("-%s-" % source) in i]


def write_mbox(path, texts):
    with open(path, "w") as out:
        for text in texts:
            out.write(text + "\n")


class KillWindow:
    """When to kill, from 0 to a window that follows the runs: it shrinks after a run that
    had ended before its kill and grows after one that was killed, so that most kills land
    while the writer is at work whatever its speed."""

    def __init__(self, rng):
        self.rng = rng
        self.window = 0.2
        self.kills = self.runs = 0

    def kill(self, process):
        time.sleep(self.rng.uniform(0, self.window))
        self.runs += 1
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
            self.kills += 1
            self.window *= 1.15
        else:
            self.window *= 0.7
        process.wait()


class Dovecot:
    """A private Dovecot on 127.0.0.1 from the suites' configuration template."""

    def __init__(self, root):
        self.dir = os.path.join(root, "server")
        os.makedirs(os.path.join(self.dir, "mail"))
        os.makedirs(os.path.join(self.dir, "state"))
        os.chmod(root, 0o755)
        root_user = os.getuid() == 0
        internal = "dovecot" if root_user else subprocess.check_output(["id", "-un"], text=True).strip()
        login = "dovenull" if root_user else internal
        uid = subprocess.check_output(["id", "-u", internal], text=True).strip()
        gid = subprocess.check_output(["id", "-g", internal], text=True).strip()
        group = subprocess.check_output(["id", "-gn", internal], text=True).strip()
        if root_user:
            os.chown(os.path.join(self.dir, "mail"), int(uid), int(gid))
        self.pop3_port = free_port()
        values = {"@DIR@": self.dir, "@PORT_POP3@": str(self.pop3_port), "@PORT_IMAP@": str(free_port()),
                  "@INTERNAL_USER@": internal, "@INTERNAL_GROUP@": group, "@LOGIN_USER@": login,
                  "@MAIL_UID@": uid, "@MAIL_GID@": gid, "@PORT_POP3S@": "0", "@PORT_IMAPS@": "0",
                  "@SSL_SETTINGS@": "ssl = no"}
        for name in ("dovecot.conf", "users"):
            with open(os.path.join(TOP, "tests", "servers", name + ".in")) as template:
                text = template.read()
            for key, value in values.items():
                text = text.replace(key, value)
            with open(os.path.join(self.dir, name), "w") as out:
                out.write(text)
        self.conf = os.path.join(self.dir, "dovecot.conf")
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(self.dir, "dovecot.log")
        for _ in range(200):
            if os.path.exists(log) and "starting up for" in open(log).read():
                break
            time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError("Dovecot did not start; see " + log)

    def doveadm(self, *args, stdin=None):
        return subprocess.run(["/usr/bin/doveadm", "-c", self.conf, *args], input=stdin,
                              capture_output=True, text=True, check=True).stdout

    def load(self, texts):
        self.doveadm("expunge", "-u", "alice", "mailbox", "INBOX", "all")
        for text in texts:
            self.doveadm("save", "-u", "alice", "-m", "INBOX", stdin=text.split("\n", 1)[1])

    def left(self):
        out = self.doveadm("mailbox", "status", "-u", "alice", "messages", "INBOX")
        return int(out.split("messages=")[1])

    def stop(self):
        self.process.terminate()
        self.process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Each trial gives (lost, damaged, duplicated).

def trial_spool(rng, root, tag):
    home, messages = Home(root), Messages(rng, tag)
    spool = os.path.join(home.spool_dir, "jane")
    first = [messages.make("spool") for _ in range(rng.randrange(50, 300))]
    write_mbox(spool, first)
    required = list(messages.hashes)
    sources = "(%s)" % spool
    fetch = home.start([PELLWIN, "fetch", "-AdditionalBerkleyMailSources", sources])
    writer, written = procmail_writer(home, messages, spool, 10, "procmail")
    rng.kill_window.kill(fetch)
    writer.wait()
    home.pellwin("fetch", "-AdditionalBerkleyMailSources", sources)
    found, fragments = read_mailboxes([home.active, spool])
    result = judge(messages, found, fragments, required + written)
    home.remove()
    return result


def trial_pop3(rng, root, tag, dovecot):
    home, messages = Home(root), Messages(rng, tag)
    texts = [messages.make("pop3") for _ in range(rng.randrange(30, 120))]
    dovecot.load(texts)
    required = list(messages.hashes)
    home.pellwin("hosts", "add", "--protocol", "POP3", "--host", "127.0.0.1", "--user", "alice",
                 "--security", "none", "--port", str(dovecot.pop3_port), "--delete", "--retrieve-all",
                 stdin="alice-secret\n")
    fetch = home.start([PELLWIN, "fetch"])
    writer, written = procmail_writer(home, messages, home.active, 10, "procmail")
    rng.kill_window.kill(fetch)
    writer.wait()
    home.pellwin("fetch", check=False)
    found, fragments = read_mailboxes([home.active])
    result = judge(messages, found, fragments, required + written)
    if dovecot.left() != 0:
        result = (result[0] + dovecot.left(), result[1], result[2])
    home.remove()
    return result


def trial_compact(rng, root, tag):
    home, messages = Home(root), Messages(rng, tag)
    texts = [messages.make("box") for _ in range(rng.randrange(1000, 3000))]
    write_mbox(home.active, texts)
    ids = list(messages.hashes)
    subprocess.run([DRIVER, "open", home.active], env=home.env, check=True, capture_output=True)
    kept = [ident for i, ident in enumerate(ids) if i % 3 != 2]
    deleted = [ident for i, ident in enumerate(ids) if i % 3 == 2]
    driver = home.start([DRIVER, "compact", home.active, "3"])
    writer, written = locking_writer(home, messages, home.active, 10, "fcntl", False)
    rng.kill_window.kill(driver)
    writer.wait()
    subprocess.run([DRIVER, "open", home.active], env=home.env, check=True, capture_output=True)
    found, fragments = read_mailboxes([home.active])
    result = judge(messages, found, fragments, kept + written, deleted)
    home.remove()
    return result


def trial_flags(rng, root, tag):
    home, messages = Home(root), Messages(rng, tag)
    texts = [messages.make("box") for _ in range(rng.randrange(100, 400))]
    write_mbox(home.active, texts)
    required = list(messages.hashes)
    subprocess.run([DRIVER, "open", home.active], env=home.env, check=True, capture_output=True)
    driver = home.start([DRIVER, "flags", home.active, "40"])
    writer, written = locking_writer(home, messages, home.active, 10, "dotlockfile", True)
    rng.kill_window.kill(driver)
    writer.wait()
    subprocess.run([DRIVER, "open", home.active], env=home.env, check=True, capture_output=True)
    found, fragments = read_mailboxes([home.active])
    result = judge(messages, found, fragments, required + written)
    home.remove()
    return result


def trial_append(rng, root, tag):
    home, messages = Home(root), Messages(rng, tag)
    source = os.path.join(home.path, "source.mbox")
    write_mbox(source, [messages.make("append") for _ in range(rng.randrange(100, 300))])
    offered = list(messages.hashes)
    driver = home.start([DRIVER, "append", home.active, source])
    writer, written = procmail_writer(home, messages, home.active, 10, "procmail")
    rng.kill_window.kill(driver)
    appended = [line.split(" ", 1)[1].strip() for line in driver.stdout.read().splitlines()
                if line.startswith("appended ")]
    writer.wait()
    subprocess.run([DRIVER, "open", home.active], env=home.env, check=True, capture_output=True)
    found, fragments = read_mailboxes([home.active])
    result = judge(messages, found, fragments, appended + written,
                   [i for i in offered if i not in appended])
    home.remove()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=20)
    parser.add_argument("--modes", default="spool,pop3,compact,flags,append")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    for tool in (PELLWIN, DRIVER, "/usr/bin/procmail", "/usr/bin/formail", "/usr/bin/dotlockfile"):
        if not os.access(tool, os.X_OK):
            sys.exit("missing %s (build with -DPELLWIN_BENCH=ON; apt-get install procmail liblockfile-bin)" % tool)
    rng = random.Random(args.seed)
    root = tempfile.mkdtemp(prefix="pellwin-crash-")
    os.chmod(root, 0o755)
    dovecot = None
    print("seed %d, %d trials a mode" % (args.seed, args.trials))
    status = 0
    try:
        for mode in args.modes.split(","):
            if mode == "pop3" and dovecot is None:
                dovecot = Dovecot(root)
            totals = [0, 0, 0]
            rng.kill_window = KillWindow(rng)
            for trial in range(args.trials):
                tag = "%s%d" % (mode, trial)
                if mode == "pop3":
                    counts = trial_pop3(rng, root, tag, dovecot)
                else:
                    counts = globals()["trial_" + mode](rng, root, tag)
                totals = [a + b for a, b in zip(totals, counts)]
            print("%-8s lost %d, damaged %d, duplicated %d (killed while writing in %d of %d trials)"
                  % (mode, *totals, rng.kill_window.kills, rng.kill_window.runs))
            if totals[0] or totals[1]:
                status = 1
    finally:
        if dovecot:
            dovecot.stop()
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
