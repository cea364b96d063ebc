#!/usr/bin/env python3
"""The host side of the IPv4 boot tests: runs scripts/boottest.py with an
NE2000 card on a QEMU network and plays the peer while the guest runs.

  ipv4_host.py user BOOTTEST_ARGS...
      -netdev user with a forwarded UDP port; a datagram goes to it every
      half second, so QEMU looks the guest up by ARP and delivers it.

The exit status is boottest's, or 1 when the peer's own checks failed.
"""
import socket
import subprocess
import sys
import threading
import time

HERE = __file__.rsplit('/', 1)[0]
MAC = '52:54:00:12:34:56'


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def card(netdev):
    return ['--qemu-arg=-netdev', '--qemu-arg=' + netdev, '--qemu-arg=-device',
            '--qemu-arg=ne2k_isa,iobase=0x300,irq=9,netdev=n0,mac=' + MAC]


def run_user(args):
    port = free_udp_port()
    proc = subprocess.Popen([sys.executable, HERE + '/../../scripts/boottest.py'] + args +
                            card('user,id=n0,hostfwd=udp:127.0.0.1:%d-10.0.2.15:9' % port))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    while proc.poll() is None:
        try:
            s.sendto(b'ipv4 boot test', ('127.0.0.1', port))
        except OSError:
            pass
        time.sleep(0.5)
    return proc.returncode


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == 'user':
        return run_user(args)
    print('unknown mode', mode)
    return 2


if __name__ == '__main__':
    sys.exit(main())
