#!/usr/bin/env python3
"""An SMTP sink that answers and acknowledges at once, for the sending benchmarks.

    bench/quick-smtp-sink.py PORT COUNTFILE

Listens on 127.0.0.1:PORT, accepts any sender and recipient, throws the message text
away and, on SIGTERM, writes the number of messages it accepted to COUNTFILE. Replies
go out as soon as a command line is complete (TCP_NODELAY), and every segment received is
acknowledged at once (TCP_QUICKACK, set again after each read since the kernel clears it):
a client that writes a message line by line under Nagle's rule would otherwise wait for
the 40 ms delayed acknowledgement before its last line leaves. The EHLO reply offers what aiosmtpd's does (no PIPELINING), so
clients talk to both sinks the same way.
"""
import asyncio
import signal
import socket
import sys

EHLO = b"250-sink\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 HELP\r\n"
accepted = 0


class Session(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.socket = transport.get_extra_info("socket")
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.quick_ack()
        self.buffer = b""
        self.in_data = False
        transport.write(b"220 sink ready\r\n")

    def quick_ack(self):
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)

    def data_received(self, data):
        global accepted
        self.quick_ack()
        self.buffer += data
        replies = []
        while True:
            if self.in_data:
                # The text ends at a line holding a lone full stop.
                end = self.buffer.find(b"\r\n.\r\n")
                if end < 0:
                    # Keep only what may start the end mark.
                    self.buffer = self.buffer[-4:]
                    break
                self.buffer = self.buffer[end + 5:]
                self.in_data = False
                accepted += 1
                replies.append(b"250 OK\r\n")
                continue
            line_end = self.buffer.find(b"\r\n")
            if line_end < 0:
                break
            line = self.buffer[:line_end]
            self.buffer = self.buffer[line_end + 2:]
            verb = line[:4].upper()
            if verb == b"EHLO":
                replies.append(EHLO)
            elif verb == b"DATA":
                self.in_data = True
                # The text may follow "DATA" at once; "\r\n.\r\n" then needs its leading CRLF.
                self.buffer = b"\r\n" + self.buffer
                replies.append(b"354 End data with <CR><LF>.<CR><LF>\r\n")
            elif verb == b"QUIT":
                replies.append(b"221 Bye\r\n")
                self.transport.write(b"".join(replies))
                self.transport.close()
                return
            elif verb in (b"HELO", b"MAIL", b"RCPT", b"RSET", b"NOOP"):
                replies.append(b"250 OK\r\n")
            else:
                replies.append(b"502 Command not implemented\r\n")
        if replies:
            self.transport.write(b"".join(replies))


async def serve(port, count_file):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Session, "127.0.0.1", port, reuse_address=True)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    loop.add_signal_handler(signal.SIGINT, stop.set_result, None)
    await stop
    server.close()
    with open(count_file, "w") as f:
        f.write(f"{accepted}\n")


if __name__ == "__main__":
    asyncio.run(serve(int(sys.argv[1]), sys.argv[2]))
