#!/usr/bin/env python3
"""The host side of the TCP boot test: runs scripts/boottest.py with an
NE2000 card on QEMU's user-mode network, whose own TCP stack is the
guest's peer, and serves the guest meanwhile.

  tcp_host.py SIZE BOOTTEST_ARGS...

A TCP server on the host's loopback (its port goes on the guest's command
line as tcphost=PORT; the guest reaches it as 10.0.2.2) takes one request
per connection, read to its end:
  "ready"              the guest listens on its port 8080, forwarded from
                       the host: SIZE bytes of seeded random data go to it
                       over a connection of their own; the answer is "go".
  "in-digest HEX"      the SHA-256 the guest computed over what arrived;
                       the answer is "in ok" or "in bad".
  "fetch"              the host gets http://GUEST/out from the guest's
                       httpd through a second forwarded port (to its 80);
                       the answer is the SHA-256 of the body.
An HTTP server on the host (its port on the command line as httphost=PORT)
serves the same SIZE bytes as /data for the guest's wget.
  anything else        data the guest sent out; the answer is its SHA-256.
"peer:" lines report what the host saw. The exit status is boottest's, or
1 when the peer's own checks failed.
"""
import hashlib
import http.server
import random
import socket
import subprocess
import sys
import threading
import time
import urllib.request

HERE = __file__.rsplit('/', 1)[0]
MAC = '52:54:00:12:34:56'


def free_tcp_ports(n):
    # Held open together, so the n differ from each other and from this
    # process's own listeners; another process can still take one before
    # QEMU binds it, which boot answers by trying again.
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(('127.0.0.1', 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


class Peer:
    def __init__(self, size, fwd, web):
        self.size = size
        self.fwd = fwd
        self.web = web
        self.data = random.Random(47).randbytes(size)
        self.digest = hashlib.sha256(self.data).hexdigest()
        self.fails = 0
        self.sent = False

    def check(self, name, ok):
        print('peer: %s %s' % (name, 'ok' if ok else 'FAILED'), flush=True)
        if not ok:
            self.fails += 1

    def push(self):
        # QEMU accepts the host's connection at once and opens its own to
        # the guest: a refused one shows as an early close, so try again.
        for _ in range(20):
            try:
                c = socket.create_connection(('127.0.0.1', self.fwd), timeout=60)
                c.sendall(self.data)
                c.shutdown(socket.SHUT_WR)
                rest = c.recv(16)
                c.close()
                self.sent = True
                print('peer: pushed %d bytes%s' % (self.size, ' and got data back' if rest else ''), flush=True)
                return
            except OSError as e:
                print('peer: push retry (%s)' % e, flush=True)
                time.sleep(1)
        self.check('push', False)

    def serve(self, conn):
        conn.settimeout(120)
        h = hashlib.sha256()
        head = b''
        total = 0
        try:
            while True:
                b = conn.recv(65536)
                if not b:
                    break
                if len(head) < 80:
                    head += b[:80 - len(head)]
                h.update(b)
                total += len(b)
            if head.startswith(b'ready'):
                threading.Thread(target=self.push, daemon=True).start()
                conn.sendall(b'go\n')
            elif head.startswith(b'fetch'):
                try:
                    body = urllib.request.urlopen('http://127.0.0.1:%d/out' % self.web, timeout=120).read()
                    print('peer: fetched %d bytes from the guest' % len(body), flush=True)
                    conn.sendall((hashlib.sha256(body).hexdigest() + '\n').encode())
                except OSError as e:
                    self.check('fetch (%s)' % e, False)
                    conn.sendall(b'error\n')
            elif head.startswith(b'in-digest '):
                got = head[10:].split()[0].decode()
                self.check('guest digest', got == self.digest)
                conn.sendall(b'in ok\n' if got == self.digest else b'in bad\n')
            else:
                print('peer: received %d bytes' % total, flush=True)
                conn.sendall((h.hexdigest() + '\n').encode())
        except OSError as e:
            self.check('connection (%s)' % e, False)
        finally:
            conn.close()


def http_server(data):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != '/data':
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def boot(args, nports, server, start):
    """Boots scripts/boottest.py with ARGS and an NE2000 card on QEMU's
    user-mode network, each connection to SERVER served in a thread of
    its own until the boot ends. start(ports) sets up one try with
    nports host ports no process of ours holds, and returns its peer
    (whose serve takes a connection), the words for the guest's command
    line, the hostfwd rules and a call for after the boot (or None).
    QEMU reports a port another process took first as a forwarding rule
    it could not set up: the boot is tried again with new ports, three
    times in all. Returns the last try's peer and boottest's status."""
    i = args.index('--append')
    base_append = args[i + 1]
    for attempt in range(3):
        peer, words, rules, done = start(free_tcp_ports(nports))
        a = list(args)
        a[i + 1] = base_append + ' ' + words
        netdev = ','.join(['user,id=n0'] + ['hostfwd=' + r for r in rules])
        proc = subprocess.Popen([sys.executable, HERE + '/../../scripts/boottest.py'] + a +
                                ['--qemu-arg=-netdev', '--qemu-arg=' + netdev, '--qemu-arg=-device',
                                 '--qemu-arg=ne2k_isa,iobase=0x300,irq=9,netdev=n0,mac=' + MAC],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors='replace')
        clash = []

        def relay():
            for line in proc.stdout:
                sys.stdout.write(line)
                sys.stdout.flush()
                if 'Could not set up host forwarding rule' in line:
                    clash.append(line)

        out = threading.Thread(target=relay, daemon=True)
        out.start()
        try:
            while proc.poll() is None:
                try:
                    conn, _ = server.accept()
                except OSError:
                    continue
                threading.Thread(target=peer.serve, args=(conn,), daemon=True).start()
        finally:
            proc.wait()
            out.join()
            if done:
                done()
        if not clash or attempt == 2:
            return peer, proc.returncode
        print('peer: a forwarded port was taken meanwhile, again with new ones', flush=True)


def main():
    size, args = int(sys.argv[1]), list(sys.argv[2:])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', 0))
    server.listen(4)
    server.settimeout(0.5)

    def start(ports):
        fwd, web = ports
        peer = Peer(size, fwd, web)
        www = http_server(peer.data)

        def done():
            www.shutdown()
            www.server_close()

        words = 'tcphost=%d tcpsize=%d httphost=%d' % (server.getsockname()[1], size, www.server_address[1])
        return peer, words, ['tcp:127.0.0.1:%d-10.0.2.15:8080' % fwd, 'tcp:127.0.0.1:%d-10.0.2.15:80' % web], done

    peer, status = boot(args, 2, server, start)
    peer.check('data pushed to the guest', peer.sent)
    print('peer: %d failed' % peer.fails)
    return status or (1 if peer.fails else 0)


if __name__ == '__main__':
    sys.exit(main())
