"""The test SMTP server: aiosmtpd with the store handler, plain or with TLS and AUTH.

    pellwin_smtp_server.py --port P --store DIR --ready FILE
        [--starttls | --starttls-required | --tls-on-connect] [--cert PEM --key PEM]
        [--login NAME --password SECRET [--auth-required] [--auth-before-tls]]
        [--dovecot DOVECOT-CONFIG]

It listens on 127.0.0.1:P and writes FILE (its PID) once the port is bound, which is
how the suite knows the server that answers there is this one.
"""

import argparse
import asyncio
import os
import ssl
import sys
from functools import partial

import aiosmtpd.smtp
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from pellwin_smtp_store import StoreHandler


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--store", required=True)
    p.add_argument("--ready", required=True)
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--starttls", action="store_true")
    mode.add_argument("--starttls-required", action="store_true")
    mode.add_argument("--tls-on-connect", action="store_true")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--login")
    p.add_argument("--password")
    p.add_argument("--auth-required", action="store_true")
    p.add_argument("--auth-before-tls", action="store_true")
    p.add_argument("--dovecot")
    args = p.parse_args()
    if (args.starttls or args.starttls_required or args.tls_on_connect) and not (args.cert and args.key):
        p.error("TLS needs --cert and --key")
    if bool(args.login) != bool(args.password):
        p.error("--login and --password go together")
    return args


def tls_context(args):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    return context


def authenticator(login, password):
    expected = LoginPassword(login.encode(), password.encode())

    def check(server, session, envelope, mechanism, auth_data):
        ok = mechanism in ("PLAIN", "LOGIN") and auth_data == expected
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    return check


class Handler(StoreHandler):
    def __init__(self, directory, dovecot_config, offer_auth):
        super().__init__(directory, dovecot_config)
        self.offer_auth = offer_auth

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # aiosmtpd offers AUTH (failing every login) on any encrypted session; without a
        # login there is no AUTH at all.
        session.host_name = hostname
        if not self.offer_auth:
            responses = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        return responses


def main():
    args = parse()
    # HELO may come before STARTTLS too, as EHLO may.
    aiosmtpd.smtp.ALLOWED_BEFORE_STARTTLS.add("HELO")

    context = tls_context(args) if args.cert else None
    starttls = args.starttls or args.starttls_required
    options = dict(hostname="localhost", data_size_limit=None)
    if starttls:
        options.update(tls_context=context, require_starttls=args.starttls_required)
    if args.login:
        # aiosmtpd sees only STARTTLS as encryption: with TLS from the first byte, or no
        # TLS at all, AUTH must not wait for it.
        options.update(authenticator=authenticator(args.login, args.password),
                       auth_required=args.auth_required,
                       auth_require_tls=starttls and not args.auth_before_tls)
    handler = Handler(args.store, args.dovecot, bool(args.login))

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        server = loop.run_until_complete(loop.create_server(
            partial(SMTP, handler, loop=loop, **options), host="127.0.0.1", port=args.port,
            ssl=context if args.tls_on_connect else None))
    except OSError as e:
        # MailServers.cpp looks for this text to try another port.
        print("cannot listen on 127.0.0.1:%d: %s" % (args.port, e), file=sys.stderr, flush=True)
        sys.exit(1)
    with open(args.ready + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(args.ready + ".tmp", args.ready)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
