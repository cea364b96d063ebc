#!/usr/bin/env python3
"""The host side of the TCP wire boot test: runs scripts/boottest.py with
an NE2000 card on QEMU's user-mode network, whose own TCP stack is the
guest's peer, and serves tcp_wire.py meanwhile.

  tcp_wire_host.py BOOTTEST_ARGS...

The guest reaches a control server (twctrl=PORT on its command line) as
10.0.2.2; each connection opens with one request line:
  push N SEED        N seeded random bytes go to the guest, then our FIN
  sink SECS          nothing is read for SECS, then all to the end; the
                     answer is "COUNT SHA256", which "result sink" gives
                     too ("pending" until then)
  digest             read to the end; the answer is "COUNT SHA256"
  shutfirst N SEED   N bytes and our FIN at once, then the guest's stream
                     read to its end; "result shutfirst" answers with
                     its "COUNT SHA256" ("pending" until then)
  oobin              the guest's stream with its urgent byte; the answer
                     is "oob BYTE inline REST"
  oobout             "abc", the urgent "#", "def", then our FIN
  idle SECS          silence for SECS, then "still here"
  dribble N SEED     N seeded bytes in pieces of 100
  many N             N connections at once to the guest's port 8081
                     through a forwarded port, each sending its own
                     bytes and checking the digest the guest answers
twrefused=PORT is a host port nobody listens on. "peer:" lines report
what the host saw; the exit status is boottest's, or 1 when a request
failed on this side.
"""
import hashlib
import random
import socket
import sys
import threading
import time

from tcp_host import boot


def data(seed, n):
    return random.Random(seed).randbytes(n)


def read_all(c):
    h, total = hashlib.sha256(), 0
    while True:
        b = c.recv(65536)
        if not b:
            return total, h.hexdigest()
        h.update(b)
        total += len(b)


def recv_to_end(c, chunk):
    got = b''
    while True:
        b = c.recv(chunk)
        if not b:
            return got
        got += b


class Peer:
    def __init__(self, fwd):
        self.fwd = fwd
        self.fails = 0
        self.results = {}

    def fail(self, what):
        print('peer: %s FAILED' % what, flush=True)
        self.fails += 1

    def line(self, c):
        b = b''
        while not b.endswith(b'\n'):
            k = c.recv(1)
            if not k:
                break
            b += k
        return b.decode().split()

    def serve(self, c):
        c.settimeout(90)
        try:
            req = self.line(c)
            getattr(self, 'do_' + req[0])(c, *req[1:])
        except (OSError, IndexError, AttributeError) as e:
            self.fail('request (%r)' % e)
        finally:
            c.close()

    def do_push(self, c, n, seed):
        c.sendall(data(int(seed), int(n)))
        c.shutdown(socket.SHUT_WR)
        read_all(c)

    def do_sink(self, c, secs):
        self.results['sink'] = 'pending'
        time.sleep(float(secs))
        r = '%d %s' % read_all(c)
        self.results['sink'] = r
        c.sendall((r + '\n').encode())

    def do_digest(self, c):
        c.sendall(('%d %s\n' % read_all(c)).encode())

    def do_shutfirst(self, c, n, seed):
        self.results['shutfirst'] = 'pending'
        c.sendall(data(int(seed), int(n)))
        c.shutdown(socket.SHUT_WR)
        self.results['shutfirst'] = '%d %s' % read_all(c)

    def do_result(self, c, name):
        read_all(c)
        c.sendall((self.results.get(name, 'none') + '\n').encode())

    def do_oobin(self, c):
        # The urgent byte may come before its mark is reached: wait for
        # the mark, then take the byte.
        head = b''
        while len(head) < 6:
            head += c.recv(6 - len(head))
        oob = b'?'
        for _ in range(100):
            try:
                oob = c.recv(1, socket.MSG_OOB)
                break
            except OSError:
                time.sleep(0.05)
        rest = recv_to_end(c, 100)
        c.sendall(b'oob %s inline %s\n' % (oob, head + rest))

    def do_oobout(self, c):
        c.sendall(b'abc')
        time.sleep(0.2)
        c.send(b'#', socket.MSG_OOB)
        time.sleep(0.2)
        c.sendall(b'def')
        time.sleep(0.5)
        c.shutdown(socket.SHUT_WR)
        read_all(c)

    def do_idle(self, c, secs):
        time.sleep(float(secs))
        c.sendall(b'still here')
        c.shutdown(socket.SHUT_WR)
        read_all(c)

    def do_dribble(self, c, n, seed):
        blob = data(int(seed), int(n))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(0, len(blob), 100):
            c.sendall(blob[i:i + 100])
            time.sleep(0.002)
        c.shutdown(socket.SHUT_WR)
        read_all(c)

    def do_many(self, c, n):
        n = int(n)
        ok = []

        def one(i):
            blob = data(1000 + i, 1000 + 499 * i)
            want = '%d %s' % (len(blob), hashlib.sha256(blob).hexdigest())
            for _ in range(20):
                try:
                    s = socket.create_connection(('127.0.0.1', self.fwd), timeout=60)
                    s.sendall(blob)
                    s.shutdown(socket.SHUT_WR)
                    got = recv_to_end(s, 4096)
                    s.close()
                    if got:
                        ok.append(got.decode().strip() == want)
                        return
                except OSError:
                    pass
                time.sleep(0.5)
            ok.append(False)

        ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        read_all(c)
        good = sum(ok)
        if good != n:
            self.fail('many: %d of %d' % (good, n))
        c.sendall(b'many ok %d\n' % good if good == n else b'many bad %d\n' % good)


def main():
    args = list(sys.argv[1:])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Small, so that a host reader that stops pushes back on the guest.
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    server.bind(('127.0.0.1', 0))
    server.listen(128)
    server.settimeout(0.5)

    def start(ports):
        fwd, refused = ports
        words = 'twctrl=%d twrefused=%d' % (server.getsockname()[1], refused)
        return Peer(fwd), words, ['tcp:127.0.0.1:%d-10.0.2.15:8081' % fwd], None

    peer, status = boot(args, 2, server, start)
    print('peer: %d failed' % peer.fails, flush=True)
    return status or (1 if peer.fails else 0)


if __name__ == '__main__':
    sys.exit(main())
