# python3 in the guest against QEMU's user-mode TCP stack (tcp_wire_host.py
# serves the far end): a reader that stops until the window closes and
# then resumes, a host reader that stops under a sender with a send
# time-out, half-closes each way, urgent data each way, a refused port,
# keepalive probes on an idle connection, whole reads and peeks of
# dribbled data, closes that reset (linger 0, unread data) and one that
# lingers, corked and undelayed small writes, and many connections at
# once each way, every byte checked by SHA-256. "tw: ... FAILED" lines are failed checks.
import errno
import fcntl
import hashlib
import random
import selectors
import socket
import struct
import time
from checks import Checks, err_of

HOST = '10.0.2.2'
SIOCATMARK, SIOCINQ = 0x8905, 0x541B
TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT = 4, 5, 6
checks = Checks('tw')
check, say = checks.check, checks.say
args = dict(a.split('=', 1) for a in open('/proc/cmdline').read().split() if a.startswith('tw'))
CTRL = int(args['twctrl'])
REFUSED = int(args['twrefused'])


def data(seed, n):
    return random.Random(seed).randbytes(n)


def ctrl(cmd, timeout=60):
    s = socket.create_connection((HOST, CTRL), timeout=timeout)
    s.sendall(cmd.encode() + b'\n')
    return s


def read_all(s):
    parts = []
    while True:
        b = s.recv(65536)
        if not b:
            return b''.join(parts)
        parts.append(b)


def ask(cmd, payload=b''):
    """One request whose answer is a line after the payload went and the
    send side was shut."""
    s = ctrl(cmd)
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    r = read_all(s).decode().strip()
    s.close()
    return r


def tx_packets():
    return int(open('/sys/class/net/eth0/statistics/tx_packets').read())


def zero_window():
    # A small receive buffer closes the window within a few segments; the
    # host keeps sending, so its stack probes the closed window until the
    # reader comes back.
    n = 2 * 1024 * 1024
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(60)
    s.connect((HOST, CTRL))
    s.sendall(b'push %d 11\n' % n)
    time.sleep(1)
    queued = struct.unpack('i', fcntl.ioctl(s, SIOCINQ, b'\0' * 4))[0]
    time.sleep(3)
    again = struct.unpack('i', fcntl.ioctl(s, SIOCINQ, b'\0' * 4))[0]
    check('zero window: reader stopped with data queued', 0 < queued <= 16384 and again == queued)
    got = read_all(s)
    s.close()
    check('zero window: resumed, every byte once', len(got) == n and got == data(11, n))


def host_stops():
    # The host reads nothing for 3 s: the sender fills its buffer, and a
    # send time-out ends a blocked send with what it queued.
    n = 8 * 1024 * 1024
    blob = data(12, n)
    s = ctrl('sink 3')
    # Blocking, so that the send time-out and not python's poll decides.
    s.settimeout(None)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack('ll', 0, 300000))
    off, timeouts, t0 = 0, 0, time.time()
    while off < n:
        try:
            k = s.send(blob[off:off + 65536])
            off += k
        except OSError as e:
            if e.errno != errno.EAGAIN:
                raise
            timeouts += 1
            if timeouts == 1:
                stalled = time.time() - t0
    s.shutdown(socket.SHUT_WR)
    r = read_all(s).decode().split()
    s.close()
    say('host stops: %d time-outs, first after %.1f s' % (timeouts, stalled if timeouts else -1))
    check('host stops: a send timed out while it did', timeouts >= 1 and stalled < 3)
    check('host stops: resumed, the host got every byte', r == [str(n), hashlib.sha256(blob).hexdigest()])


def half_close():
    # Our send side shut first, then we keep reading the answer.
    blob = data(13, 300000)
    r = ask('digest', blob)
    check('half-close ours: answer read after shutdown', r == '%d %s' % (len(blob), hashlib.sha256(blob).hexdigest()))
    # The host shuts its side while our data is still queued: we read its
    # end of stream, then send the rest, which it still takes.
    s = ctrl('shutfirst 200000 14')
    got = read_all(s)
    blob = data(15, 400000)
    s.sendall(blob)
    s.shutdown(socket.SHUT_WR)
    s.settimeout(30)
    rest = read_all(s)
    s.close()
    # The host may still be reading our stream's end when we ask.
    for _ in range(100):
        r = ask('result shutfirst').split()
        if r != ['pending']:
            break
        time.sleep(0.2)
    ok = got == data(14, 200000) and rest == b'' and r == [str(len(blob)), hashlib.sha256(blob).hexdigest()]
    if not ok:
        # Which side went wrong: what we read before and after our send,
        # and what the host says it took.
        took = r == [str(len(blob)), hashlib.sha256(blob).hexdigest()]
        say('half-close theirs: read %d (%s), then %d; host took %s (%s)' %
            (len(got), 'same' if got == data(14, 200000) else 'differs', len(rest), ' '.join(r[:1]) or '-',
             'all' if took else 'not all'))
    check('half-close theirs: their data, then our stream taken', ok)


def urgent():
    # Ours to the host: bytes, one urgent byte, bytes.
    s = ctrl('oobin')
    s.sendall(b'before')
    s.send(b'!', socket.MSG_OOB)
    time.sleep(0.5)
    s.sendall(b'after')
    s.shutdown(socket.SHUT_WR)
    r = read_all(s).decode().strip()
    s.close()
    check('urgent out: the host saw the byte at its mark', r == 'oob ! inline beforeafter')
    # Theirs to us: out of line, then inline.
    for inline in (0, 1):
        s = ctrl('oobout')
        s.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, inline)
        s.settimeout(30)
        time.sleep(1)
        marks = []
        got = b''
        oob = b''
        while True:
            mark = struct.unpack('i', fcntl.ioctl(s, SIOCATMARK, b'\0' * 4))[0]
            if mark and not inline and not oob:
                oob = s.recv(1, socket.MSG_OOB)
            if mark:
                marks.append(len(got))
            b = s.recv(100)
            if not b:
                break
            got += b
        s.close()
        if inline:
            check('urgent in, inline: byte in the stream, mark before it', got == b'abc#def' and marks == [3])
        else:
            check('urgent in, out of line: byte apart, mark where it was',
                  got == b'abcdef' and oob == b'#' and marks == [3])


def refused():
    s = socket.socket()
    s.settimeout(30)
    e = err_of(lambda: s.connect((HOST, REFUSED)))
    s.close()
    check('connect to a closed port refused', e == errno.ECONNREFUSED)


def keepalive():
    s = ctrl('idle 6')
    s.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    s.setsockopt(socket.IPPROTO_TCP, TCP_KEEPIDLE, 1)
    s.setsockopt(socket.IPPROTO_TCP, TCP_KEEPINTVL, 1)
    s.setsockopt(socket.IPPROTO_TCP, TCP_KEEPCNT, 3)
    opts = [s.getsockopt(socket.IPPROTO_TCP, o) for o in (TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT)]
    time.sleep(0.2)
    t0 = tx_packets()
    time.sleep(4.5)
    sent = tx_packets() - t0
    s.settimeout(10)
    got = read_all(s)
    s.close()
    # Answered probes keep the connection: one a second after a second.
    check('keepalive: options read back', opts == [1, 1, 3])
    check('keepalive: probes while idle, connection kept', 3 <= sent <= 8 and got == b'still here')


def whole_reads():
    n = 20000
    s = ctrl('dribble %d 16' % n)
    s.settimeout(None)
    peek = s.recv(10, socket.MSG_PEEK | socket.MSG_WAITALL)
    whole = s.recv(n, socket.MSG_WAITALL)
    end = s.recv(10, socket.MSG_WAITALL)
    s.close()
    check('peek with wait-all, then the same bytes', peek == data(16, n)[:10])
    check('wait-all gathers dribbled data, end of stream short', whole == data(16, n) and end == b'')


def many_out(count):
    sel = selectors.DefaultSelector()
    want = {}
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        e = s.connect_ex((HOST, CTRL))
        blob = b'digest\n' + data(100 + i, 1000 + 7919 * i)
        want[s] = [blob, 0, b'', hashlib.sha256(blob[7:]).hexdigest(), len(blob) - 7]
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
    done = bad = 0
    t0 = time.time()
    while done < count and time.time() - t0 < 60:
        for key, ev in sel.select(1):
            s = key.fileobj
            w = want[s]
            if ev & selectors.EVENT_WRITE and w[1] < len(w[0]):
                try:
                    w[1] += s.send(w[0][w[1]:w[1] + 16384])
                except BlockingIOError:
                    pass
                if w[1] == len(w[0]):
                    s.shutdown(socket.SHUT_WR)
                    sel.modify(s, selectors.EVENT_READ)
            elif ev & selectors.EVENT_READ:
                b = s.recv(4096)
                w[2] += b
                if not b:
                    sel.unregister(s)
                    s.close()
                    done += 1
                    if w[2].decode().split() != [str(w[4]), w[3]]:
                        bad += 1
    check('%d connections out at once, every byte' % count, done == count and bad == 0)


def many_in(count):
    # The host opens them through the forwarded port, each sends its file
    # and reads back our digest.
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(('0.0.0.0', 8081))
    ls.listen(128)
    ls.setblocking(False)
    c = ctrl('many %d' % count)
    sel = selectors.DefaultSelector()
    sel.register(ls, selectors.EVENT_READ)
    conns = {}
    served = 0
    t0 = time.time()
    while served < count and time.time() - t0 < 60:
        for key, ev in sel.select(1):
            s = key.fileobj
            if s is ls:
                a, _ = ls.accept()
                a.setblocking(False)
                conns[a] = [hashlib.sha256(), 0]
                sel.register(a, selectors.EVENT_READ)
                continue
            b = s.recv(65536)
            if b:
                conns[s][0].update(b)
                conns[s][1] += len(b)
                continue
            sel.unregister(s)
            s.setblocking(True)
            s.sendall(('%d %s\n' % (conns[s][1], conns[s][0].hexdigest())).encode())
            s.close()
            served += 1
    ls.close()
    c.shutdown(socket.SHUT_WR)
    c.settimeout(60)
    r = read_all(c).decode().strip()
    c.close()
    check('%d connections in at once, every byte' % count,
          served == count and r == 'many ok %d' % count)


def netstat(name):
    lines = [l.split() for l in open('/proc/net/netstat') if l.startswith('TcpExt:')]
    return int(lines[1][lines[0].index(name)])


def lingering(port):
    """The states of our sockets on local port PORT in /proc/net/tcp."""
    rows = [l.split() for l in open('/proc/net/tcp').readlines()[1:]]
    return [r[3] for r in rows if int(r[1].split(':')[1], 16) == port]


def closes():
    # Linger 0: the close resets, and nothing of the connection is left.
    s = ctrl('digest')
    s.sendall(b'x' * 1000)
    port = s.getsockname()[1]
    before = netstat('TCPAbortOnData')
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    t0 = time.time()
    s.close()
    check('linger 0: close resets at once, nothing left',
          time.time() - t0 < 0.5 and netstat('TCPAbortOnData') == before + 1 and lingering(port) == [])
    # Unread data: the close resets as well.
    s = ctrl('push 5000 17')
    port = s.getsockname()[1]
    time.sleep(0.5)
    before = netstat('TCPAbortOnClose')
    s.close()
    check('close with unread data resets, nothing left',
          netstat('TCPAbortOnClose') == before + 1 and lingering(port) == [])
    # Linger with a time: with the host not reading, QEMU's buffers fill
    # and its window shuts; the close waits until the host took all.
    blob = data(18, 16 * 1024 * 1024)
    s = ctrl('sink 3')
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    s.setblocking(False)
    sent, t0 = 0, time.time()
    while time.time() - t0 < 2.5 and sent < len(blob):
        try:
            sent += s.send(blob[sent:sent + 65536])
        except BlockingIOError:
            time.sleep(0.05)
    s.setblocking(True)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 20))
    t0 = time.time()
    s.close()
    took = time.time() - t0
    for _ in range(100):
        r = ask('result sink').split()
        if r != ['pending']:
            break
        time.sleep(0.2)
    say('linger 20: queued %d, close took %.1f s' % (sent, took))
    check('linger with a time: close waits for the data to go',
          0.2 < took < 15 and r == [str(sent), hashlib.sha256(blob[:sent]).hexdigest()])


def small_writes():
    # Corked, small writes stay in one buffer until uncorked; without
    # delay, each goes as it is written.
    for mode in ('cork', 'nodelay'):
        s = ctrl('digest')
        opt = socket.TCP_CORK if mode == 'cork' else socket.TCP_NODELAY
        s.setsockopt(socket.IPPROTO_TCP, opt, 1)
        time.sleep(0.3)
        t0 = tx_packets()
        # Corked output is held at most 200 ms: the writes go faster.
        for i in range(20):
            s.send(bytes([65 + i]) * 50)
            if mode == 'nodelay':
                time.sleep(0.01)
        during = tx_packets() - t0
        if mode == 'cork':
            s.setsockopt(socket.IPPROTO_TCP, opt, 0)
        s.shutdown(socket.SHUT_WR)
        r = read_all(s).decode().split()
        s.close()
        want = [str(1000), hashlib.sha256(b''.join(bytes([65 + i]) * 50 for i in range(20))).hexdigest()]
        say('%s: %d frames during the writes' % (mode, during))
        ok = during == 0 if mode == 'cork' else during >= 18
        check('%s: frames as the option asks, every byte' % mode, ok and r == want)


for t in (refused, zero_window, host_stops, half_close, urgent, keepalive, whole_reads,
          closes, small_writes, lambda: many_out(64), lambda: many_in(64)):
    t0 = time.time()
    try:
        t()
    except Exception as e:
        check('%s raised %r' % (getattr(t, '__name__', 'many'), e), False)
    say('took %.1f s' % (time.time() - t0))
say('failed %d' % checks.fails)
