"""Handler for the test SMTP server (pellwin_smtp_server.py).

Every accepted message is kept in the store directory as N.from (envelope sender),
N.rcpt (one recipient a line), N.data (the message bytes as received, after
dot-unstuffing), N.tls ("yes" when the connection was encrypted, else "no") and N.auth
(the login that authenticated the session, empty for none); N.done is written last, so
a reader sees only whole messages.

With a second argument, the private dovecot.conf of a test Dovecot, each recipient
"user@localhost" also has the message delivered into that user's INBOX before the
server answers the DATA command.
"""

import os
import subprocess


class StoreHandler:
    def __init__(self, directory, dovecot_config=None):
        self.directory = directory
        self.dovecot_config = dovecot_config
        self.count = 0

    def _write(self, name, data):
        path = os.path.join(self.directory, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)

    def _deliver(self, rcpt, data):
        user, _, domain = rcpt.rpartition("@")
        if not self.dovecot_config or domain.lower() != "localhost" or not user:
            return None
        result = subprocess.run(
            ["doveadm", "-c", self.dovecot_config, "save", "-u", user],
            input=data, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
        if result.returncode != 0:
            return result.stdout.decode("utf-8", "replace").strip()
        return None

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content or b""
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        for rcpt in envelope.rcpt_tos:
            failure = self._deliver(rcpt, data)
            if failure:
                return "451 Local delivery to %s failed: %s" % (rcpt, failure)
        self.count += 1
        base = "%06d" % self.count
        self._write(base + ".from", (envelope.mail_from or "").encode("utf-8", "surrogateescape"))
        self._write(base + ".rcpt", "".join(r + "\n" for r in envelope.rcpt_tos).encode("utf-8", "surrogateescape"))
        self._write(base + ".data", data)
        # Covers both STARTTLS and TLS from the first byte.
        tls = server.transport.get_extra_info("ssl_object") is not None
        self._write(base + ".tls", b"yes" if tls else b"no")
        auth = session.auth_data.login if session.authenticated and session.auth_data else b""
        self._write(base + ".auth", auth)
        self._write(base + ".done", b"")
        return "250 Message accepted for delivery"
