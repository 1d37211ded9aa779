"""A user-space UDP link impairer for benches: a relay on a loopback port in
front of one UDP server (a TURN relay), which delays, jitters, drops (random
and in bursts), reorders and rate-limits every datagram in both directions.

Each client address gets its own socket towards the server, so the server sees
one address per client as it would without the relay. A datagram that crosses
gets, in this order: a drop by the loss model; a place in the direction's
rate-limited queue (tail drop when the queue holds more than `queue_ms` of
data); the one-way delay plus jitter. Datagrams keep their order unless
`reorder` picks one, which is then held `reorder_ms` longer than its
successors.

Loss: with `burst` ≤ 1 each datagram is lost with probability `loss`; with a
mean burst length B > 1, a two-state (Gilbert) model loses every datagram in
the bad state, stays there with probability 1 - 1/B and enters it so that the
long-run loss rate is still `loss`.

    python3 bench/net/impair.py --target 127.0.0.1:3478 --delay-ms 10 --loss 0.005
prints "impair 127.0.0.1:PORT" and runs until interrupted; ImpairRelay is the
same for a bench's own use. Loopback only."""

import argparse
import heapq
import ipaddress
import itertools
import random
import selectors
import socket
import threading
import time
from dataclasses import dataclass


@dataclass
class Link:
    """One direction of the link, as one crossing of the relay sees it."""
    delay_ms: float = 0.0
    jitter_ms: float = 0.0     # standard deviation of a normal addition (never below 0)
    loss: float = 0.0          # long-run loss rate
    burst: float = 1.0         # mean length of a loss burst (1: independent losses)
    reorder: float = 0.0       # share of datagrams held back behind their successors
    reorder_ms: float = 10.0
    rate_bps: float = 0.0      # 0: no cap
    queue_ms: float = 100.0    # the capped queue's depth in time at the cap


class _Direction:
    def __init__(self, link, rng):
        self.link = link
        self.rng = rng
        self.bad = False
        self.queue_free_at = 0.0
        self.last_due = 0.0
        self.sent = self.dropped_loss = self.dropped_queue = self.bytes = 0

    def lose(self):
        l = self.link
        if l.loss <= 0:
            return False
        if l.burst <= 1:
            return self.rng.random() < l.loss
        leave = 1.0 / l.burst                       # bad → good
        enter = l.loss * leave / (1.0 - l.loss)     # good → bad, for the long-run rate
        self.bad = (self.rng.random() >= leave) if self.bad else (self.rng.random() < enter)
        return self.bad

    def due(self, now, size):
        """When the datagram leaves the relay, or None when it is dropped."""
        self.sent += 1
        if self.lose():
            self.dropped_loss += 1
            return None
        l = self.link
        start = now
        if l.rate_bps > 0:
            start = max(now, self.queue_free_at)
            if start - now > l.queue_ms / 1000:
                self.dropped_queue += 1
                return None
            self.queue_free_at = start + size * 8 / l.rate_bps
            start = self.queue_free_at
        delay = l.delay_ms + max(0.0, self.rng.gauss(0.0, l.jitter_ms)) if l.jitter_ms else l.delay_ms
        at = start + delay / 1000
        self.bytes += size
        if l.reorder and self.rng.random() < l.reorder:
            return at + l.reorder_ms / 1000
        at = max(at, self.last_due)
        self.last_due = at
        return at


class ImpairRelay:
    """Listens on 127.0.0.1:`port` (0: any free one) and relays to `target`
    (host, port) through `up` (client → server) and `down` (server → client)."""

    def __init__(self, target, up=None, down=None, port=0, seed=None):
        host = target[0]
        if not ipaddress.ip_address(socket.gethostbyname(host)).is_loopback:
            raise ValueError("the impairer relays to loopback addresses only")
        self.target = (socket.gethostbyname(host), target[1])
        rng = random.Random(seed)
        self.up = _Direction(up or Link(), rng)
        self.down = _Direction(down or Link(), rng)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", port))
        self.front.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.front.setblocking(False)
        self.port = self.front.getsockname()[1]
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.front, selectors.EVENT_READ, None)
        self.clients = {}     # client address → its socket towards the server
        self.pending = []     # (due, n, socket, data, address)
        self.counter = itertools.count()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, name="impair", daemon=True)
        self.thread.start()

    def address(self):
        return f"127.0.0.1:{self.port}"

    def set_links(self, up, down):
        self.up.link, self.down.link = up, down

    def _client_socket(self, addr):
        s = self.clients.get(addr)
        if s is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ, addr)
            self.clients[addr] = s
        return s

    def _run(self):
        while not self.stopping:
            now = time.monotonic()
            while self.pending and self.pending[0][0] <= now:
                _, _, sock, data, addr = heapq.heappop(self.pending)
                try:
                    sock.sendto(data, addr)
                except OSError:
                    pass
            timeout = min(0.05, self.pending[0][0] - now) if self.pending else 0.05
            for key, _ in self.sel.select(max(0.0, timeout)):
                sock = key.fileobj
                for _ in range(64):
                    try:
                        data, src = sock.recvfrom(65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        break
                    now = time.monotonic()
                    if key.data is None:    # a client towards the server
                        out, direction, dest = self._client_socket(src), self.up, self.target
                    else:                   # the server back to its client
                        out, direction, dest = self.front, self.down, key.data
                    at = direction.due(now, len(data))
                    if at is not None:
                        heapq.heappush(self.pending, (at, next(self.counter), out, data, dest))
        for s in list(self.clients.values()) + [self.front]:
            s.close()

    def stats(self):
        return {name: dict(sent=d.sent, lost=d.dropped_loss, queue_drops=d.dropped_queue, bytes=d.bytes)
                for name, d in (("up", self.up), ("down", self.down))}

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--target", required=True, help="HOST:PORT of the UDP server (loopback)")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--delay-ms", type=float, default=0.0, help="one way, each direction")
    ap.add_argument("--jitter-ms", type=float, default=0.0)
    ap.add_argument("--loss", type=float, default=0.0)
    ap.add_argument("--burst", type=float, default=1.0)
    ap.add_argument("--reorder", type=float, default=0.0)
    ap.add_argument("--rate-kbps", type=float, default=0.0)
    args = ap.parse_args()
    host, port = args.target.rsplit(":", 1)
    link = Link(args.delay_ms, args.jitter_ms, args.loss, args.burst, args.reorder, rate_bps=args.rate_kbps * 1000)
    relay = ImpairRelay((host, int(port)), link, link, args.port)
    print("impair", relay.address(), flush=True)
    try:
        while True:
            time.sleep(10)
            print(relay.stats(), flush=True)
    except KeyboardInterrupt:
        relay.close()


if __name__ == "__main__":
    main()
