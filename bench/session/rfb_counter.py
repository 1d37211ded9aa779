"""A TCP proxy that counts the bytes between a VNC client and server, and the
client's incremental update requests (each follows one update it received)."""

import socket
import struct
import threading
import time


class RfbClientStream:
    """Splits what a VNC client sends into messages, counting the incremental
    FramebufferUpdateRequests. `broken` says why counting stopped, if it did."""

    def __init__(self):
        self.buf = b""
        self.stage = "version"
        self.version = None
        self.requests = []  # monotonic times of incremental update requests
        self.broken = None

    def feed(self, data):
        self.buf += data
        while self.broken is None and self._step():
            pass

    def _take(self, n):
        if len(self.buf) < n:
            return None
        chunk, self.buf = self.buf[:n], self.buf[n:]
        return chunk

    def _step(self):
        if self.stage == "version":
            v = self._take(12)
            if v is None:
                return False
            self.version = v[4:11]
            self.stage = "init" if self.version == b"003.003" else "security"
            return True
        if self.stage == "security":
            t = self._take(1)
            if t is None:
                return False
            if t[0] == 1:
                self.stage = "init"
            elif t[0] == 2:
                self.stage = "vncauth"
            else:
                self.broken = f"security type {t[0]}"
            return True
        if self.stage == "vncauth":
            if self._take(16) is None:
                return False
            self.stage = "init"
            return True
        if self.stage == "init":
            if self._take(1) is None:
                return False
            self.stage = "messages"
            return True
        if not self.buf:
            return False
        kind = self.buf[0]
        fixed = {0: 20, 3: 10, 4: 8, 5: 6, 150: 10, 252: 4}
        if kind in fixed:
            n = fixed[kind]
        elif kind == 2:  # SetEncodings
            if len(self.buf) < 4:
                return False
            n = 4 + 4 * struct.unpack(">H", self.buf[2:4])[0]
        elif kind == 6:  # ClientCutText; extended clipboard uses a negative length
            if len(self.buf) < 8:
                return False
            n = 8 + abs(struct.unpack(">i", self.buf[4:8])[0])
        elif kind == 248:  # Fence
            if len(self.buf) < 9:
                return False
            n = 9 + self.buf[8]
        elif kind == 251:  # SetDesktopSize
            if len(self.buf) < 8:
                return False
            n = 8 + 16 * self.buf[6]
        else:
            self.broken = f"client message type {kind}"
            return False
        msg = self._take(n)
        if msg is None:
            return False
        if kind == 3 and msg[1] == 1:
            self.requests.append(time.monotonic())
        elif kind == 150:
            self.broken = "continuous updates (no requests to count)"
        return True


class CountingProxy:
    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.down = 0  # server to client
        self.up = 0
        self.client = RfbClientStream()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            for sock in (conn, upstream):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._pump, args=(upstream, conn, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(conn, upstream, True), daemon=True).start()

    def _pump(self, src, dst, from_client):
        try:
            while True:
                data = src.recv(1 << 16)
                if not data:
                    break
                with self.lock:
                    if from_client:
                        self.up += len(data)
                        self.client.feed(data)
                    else:
                        self.down += len(data)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def sample(self):
        """(bytes from the server, bytes from the client, update requests so far)."""
        with self.lock:
            return self.down, self.up, len(self.client.requests)

    def close(self):
        self.closed = True
        self.listener.close()
