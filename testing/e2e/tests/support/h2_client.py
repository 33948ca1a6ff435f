"""An HTTP/2 client of the engine with prior knowledge (no TLS), for the end-to-end tests.

    h2_client.py PORT requests REQUESTS_JSON   every request on one connection, answers as JSON
    h2_client.py PORT events TOKEN COMMANDS    the event socket over extended CONNECT
    h2_client.py PORT attack NAME [TOKEN]      one attack on the listener; what the server did
    h2_client.py PORT graceful PATH            one request, then the server's GOAWAY and answer, line by line

Every read has a limit, so a server that stops answering makes the helper fail rather than hang;
the tests wait for the helper's exit, not for time.
"""
import json
import os
import socket
import struct
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack

LIMIT = 30.0


def connect(port, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(LIMIT)
    sock.connect(("127.0.0.1", port))
    return sock


class Client:
    def __init__(self, port, settings=None):
        self.sock = connect(port)
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.flush()
        self.answers = {}
        self.remote_settings = {}
        self.goaway = None
        self.resets = {}
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        """Reads once and handles what came; False when the connection ended."""
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
            return False
        for event in self.conn.receive_data(data):
            self.handle(event)
        self.flush()
        return True

    def handle(self, event):
        if isinstance(event, h2.events.RemoteSettingsChanged):
            for key, changed in event.changed_settings.items():
                self.remote_settings[int(key)] = changed.new_value
        elif isinstance(event, h2.events.ResponseReceived):
            answer = self.answers.setdefault(event.stream_id, {"body": b"", "ended": False})
            answer["headers"] = [[n, v] for n, v in event.headers]
        elif isinstance(event, h2.events.DataReceived):
            answer = self.answers.setdefault(event.stream_id, {"body": b"", "ended": False})
            answer["body"] += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            self.answers.setdefault(event.stream_id, {"body": b"", "ended": False})["ended"] = True
        elif isinstance(event, h2.events.StreamReset):
            self.resets[event.stream_id] = int(event.error_code)
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = {"error": int(event.error_code), "last_stream": event.last_stream_id}

    def request(self, method, path, headers=(), body=b"", extra=(), end=True):
        stream = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)]
        fields += list(extra) + [(n.lower(), v) for n, v in headers]
        self.conn.send_headers(stream, fields, end_stream=end and not body)
        self.flush()
        if body:
            self.send(stream, body, end=end)
        return stream

    def send(self, stream, data, end=False):
        """Sends within the peer's windows, reading its updates while they are closed."""
        while True:
            room = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            if room >= len(data):
                self.conn.send_data(stream, data, end_stream=end)
                self.flush()
                return
            if room > 0:
                self.conn.send_data(stream, data[:room])
                data = data[room:]
                self.flush()
            elif not self.pump():
                return

    def wait(self, done):
        while not done():
            if not self.pump():
                return False
        return True


def answer_of(client, stream):
    answer = client.answers.get(stream)
    if answer is None:
        return {"reset": client.resets.get(stream), "status": 0}
    headers = answer.get("headers", [])
    status = next((int(v) for n, v in headers if n == ":status"), 0)
    return {"status": status, "headers": [[n, v] for n, v in headers if not n.startswith(":")],
            "body": answer["body"].decode("utf-8", "replace"), "reset": client.resets.get(stream)}


def run_requests(port, requests):
    client = Client(port)
    streams = []
    for r in requests:
        body = r.get("body", "").encode() * r.get("repeat", 1)
        streams.append(client.request(r["method"], r["path"], r.get("headers", {}).items(), body))
    client.wait(lambda: all(s in client.resets or client.answers.get(s, {}).get("ended") for s in streams))
    return {"settings": client.remote_settings, "answers": [answer_of(client, s) for s in streams]}


# --- The event socket: WebSocket frames inside the CONNECT stream -------------------------------

def ws_frame(opcode, payload):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_messages(buffer):
    """Whole frames at the start of `buffer`: ([(opcode, payload)], rest)."""
    out = []
    while len(buffer) >= 2:
        opcode, n = buffer[0] & 0x0F, buffer[1] & 0x7F
        at = 2
        if n == 126:
            if len(buffer) < 4:
                break
            n, at = struct.unpack("!H", buffer[2:4])[0], 4
        elif n == 127:
            if len(buffer) < 10:
                break
            n, at = struct.unpack("!Q", buffer[2:10])[0], 10
        if len(buffer) < at + n:
            break
        out.append((opcode, buffer[at:at + n]))
        buffer = buffer[at + n:]
    return out, buffer


def run_events(port, token, commands, path="/v1/events", method="CONNECT", protocol="websocket", bearer=False):
    client = Client(port)
    client.wait(lambda: 8 in client.remote_settings)
    extra = [(":protocol", protocol)] if protocol else []
    headers = [("sec-websocket-version", "13"),
               ("sec-websocket-protocol", "quarvelline.v1, auth.bearer." + token if token else "quarvelline.v1")]
    if bearer:
        headers.append(("authorization", "Bearer " + token))
    stream = client.request(method, path, headers, extra=extra, end=method != "CONNECT")
    client.wait(lambda: "headers" in client.answers.get(stream, {}) or stream in client.resets)
    result = {"connect_protocol": client.remote_settings.get(8), **answer_of(client, stream)}
    if result["status"] != 200:
        client.wait(lambda: client.answers.get(stream, {}).get("ended") or stream in client.resets)
        result.update(answer_of(client, stream))
        return result
    messages, pending, consumed = [], b"", 0

    def take():
        nonlocal pending, consumed
        body = client.answers[stream]["body"]
        pending += body[consumed:]
        consumed = len(body)
        frames, pending = ws_messages(pending)
        return frames

    def next_frame():
        while True:
            frames = take()
            if frames:
                # Put back all but the first.
                nonlocal pending
                rest = b"".join(ws_frame_unmasked(op, p) for op, p in frames[1:])
                pending = rest + pending
                return frames[0]
            if client.answers[stream].get("ended") or stream in client.resets or not client.pump():
                return None

    first = next_frame()
    messages.append(json.loads(first[1]) if first and first[0] == 1 else None)
    for command in commands:
        client.send(stream, ws_frame(1, json.dumps(command).encode()))
        frame = next_frame()
        messages.append(json.loads(frame[1]) if frame and frame[0] == 1 else None)
    client.send(stream, ws_frame(8, struct.pack("!H", 1000)))
    frame = next_frame()
    result["close"] = struct.unpack("!H", frame[1][:2])[0] if frame and frame[0] == 8 else None
    client.conn.end_stream(stream)
    client.flush()
    client.wait(lambda: client.answers[stream].get("ended") or stream in client.resets)
    result["ended"] = bool(client.answers[stream].get("ended"))
    result["messages"] = messages
    result.pop("body", None)
    return result


def ws_frame_unmasked(opcode, payload):
    n = len(payload)
    if n < 126:
        return bytes([0x80 | opcode, n]) + payload
    if n < 65536:
        return bytes([0x80 | opcode, 126]) + struct.pack("!H", n) + payload
    return bytes([0x80 | opcode, 127]) + struct.pack("!Q", n) + payload


# --- Attacks --------------------------------------------------------------------------------------

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload):
    return struct.pack("!I", len(payload))[1:] + bytes([kind, flags]) + struct.pack("!I", stream) + payload


def raw_outcome(sock):
    """Reads frames until the server closes: its GOAWAY code, the streams it reset, the statuses."""
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            break
        data += chunk
    outcome = {"goaway": None, "resets": {}, "statuses": []}
    decoder = hpack.Decoder()
    decoder.max_allowed_table_size = 65536
    at = 0
    while at + 9 <= len(data):
        n = struct.unpack("!I", b"\0" + data[at:at + 3])[0]
        kind, stream = data[at + 3], struct.unpack("!I", data[at + 5:at + 9])[0] & 0x7FFFFFFF
        payload = data[at + 9:at + 9 + n]
        if kind == 7 and len(payload) >= 8:
            outcome["goaway"] = struct.unpack("!I", payload[4:8])[0]
        elif kind == 3 and len(payload) >= 4:
            outcome["resets"][str(stream)] = struct.unpack("!I", payload[:4])[0]
        elif kind == 1:
            # The server sends whole blocks, without padding or priority.
            fields = decoder.decode(payload)
            outcome["statuses"] += [int(v) for k, v in fields if k in (":status", b":status")]
        at += 9 + n
    return outcome


def request_block(encoder, path, extra=()):
    return encoder.encode([(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"),
                           (":path", path)] + list(extra))


def attack(port, name, token=""):
    if name == "garbage_after_preface":
        sock = connect(port)
        sock.sendall(PREFACE + b"\xff" * 64)
        return raw_outcome(sock)
    if name == "data_on_stream_zero":
        sock = connect(port)
        sock.sendall(PREFACE + frame(4, 0, 0, b"") + frame(0, 1, 0, b"hello"))
        return raw_outcome(sock)
    if name == "frame_over_max_size":
        sock = connect(port)
        sock.sendall(PREFACE + frame(4, 0, 0, b"") + frame(1, 5, 1, b"\0" * 20000))
        return raw_outcome(sock)
    if name == "headers_over_limit":
        # 96 KiB of headers in one block (HEADERS and CONTINUATION frames): over the 64 KiB head limit.
        encoder = hpack.Encoder()
        block = request_block(encoder, "/v1/health", [("x-filler-%d" % i, "v" * 1000) for i in range(96)])
        return headers_outcome(port, block, close=True)
    if name == "hpack_bomb":
        # One 4 KiB field in the table, then referenced again and again: 16 KiB of frames decode to
        # tens of MiB of header.
        encoder = hpack.Encoder()
        first = request_block(encoder, "/v1/health", [("x-bomb", "b" * 4000)])
        index = bytes([0x80 | 62])  # the newest entry of the dynamic table
        return headers_outcome(port, first, bomb=index, close=True)
    if name in ("ping_flood", "settings_flood"):
        # Frames each asking for an acknowledgement, from a client that reads none of them: 40 MiB,
        # more than the server's socket buffers hold, so it reads on while its acks wait unsent.
        sock = connect(port, rcvbuf=4096)
        one = frame(6, 0, 0, b"p" * 8) if name == "ping_flood" else frame(4, 0, 0, b"")
        chunk = one * (1024 * 1024 // len(one))
        try:
            sock.sendall(PREFACE + frame(4, 0, 0, b""))
            for _ in range(40):
                sock.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return raw_outcome(sock)
    if name == "continuation_flood":
        # A header block continued again and again, never ended.
        sock = connect(port)
        encoder = hpack.Encoder()
        out = PREFACE + frame(4, 0, 0, b"") + frame(1, 0, 1, request_block(encoder, "/v1/health"))
        out += frame(9, 0, 1, b"") * 10000
        return sent_outcome(sock, out, close=True)
    if name == "too_many_streams":
        # Streams opened and never ended, past the announced limit.
        sock = connect(port)
        sock.sendall(PREFACE + frame(4, 0, 0, b""))
        encoder = hpack.Encoder()
        out = b""
        for i in range(300):
            block = encoder.encode([(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"),
                                    (":path", "/v1/health"), ("content-length", "10")])
            out += frame(1, 4, 1 + 2 * i, block)  # END_HEADERS, no END_STREAM
        sock.sendall(out)
        sock.shutdown(socket.SHUT_WR)
        outcome = raw_outcome(sock)
        outcome["refused"] = sum(1 for code in outcome["resets"].values() if code in (1, 7))
        outcome["resets"] = len(outcome["resets"])
        return outcome
    if name == "rapid_reset":
        # Requests reset as soon as they are sent, many times the stream limit.
        sock = connect(port)
        sock.sendall(PREFACE + frame(4, 0, 0, b""))
        encoder = hpack.Encoder()
        out = b""
        for i in range(2000):
            out += frame(1, 5, 1 + 2 * i, request_block(encoder, "/v1/info"))
            out += frame(3, 0, 1 + 2 * i, struct.pack("!I", 8))
        sock.sendall(out)
        sock.shutdown(socket.SHUT_WR)
        outcome = raw_outcome(sock)
        outcome["resets"] = len(outcome["resets"])
        return outcome
    if name == "never_reads":
        # A client with a tiny receive buffer that asks for many answers and reads none of them,
        # then a second client that is answered meanwhile.
        sock = connect(port, rcvbuf=4096)
        sock.sendall(PREFACE + frame(4, 0, 0, b""))
        encoder = hpack.Encoder()
        sent = 0
        sock.settimeout(2.0)
        try:
            for i in range(100):
                sock.sendall(frame(1, 5, 1 + 2 * i, request_block(encoder, "/v1/asset",
                                                                   [("authorization", "Bearer " + token)])))
                sent += 1
        except socket.timeout:
            pass
        other = run_requests(port, [{"method": "GET", "path": "/v1/health"}])
        sock.close()
        return {"sent": sent, "other": other["answers"][0]["status"]}
    raise SystemExit("unknown attack " + name)


def headers_outcome(port, block, bomb=None, close=False):
    sock = connect(port)
    sock.sendall(PREFACE + frame(4, 0, 0, b""))
    pieces = [block[i:i + 16000] for i in range(0, len(block), 16000)] or [b""]
    out = b""
    for i, piece in enumerate(pieces):
        last = i == len(pieces) - 1 and bomb is None
        flags = (0x4 if last else 0) | (0x1 if i == 0 else 0)
        out += frame(1 if i == 0 else 9, flags, 1, piece)
    if bomb is not None:
        for i in range(64):
            out += frame(9, 0x4 if i == 63 else 0, 1, bomb * 16000)
    return sent_outcome(sock, out, close)


def sent_outcome(sock, out, close):
    """Sends `out` (then ends the sending side when `close`), and what the server did."""
    try:
        sock.sendall(out)
        if close:
            sock.shutdown(socket.SHUT_WR)
    except (BrokenPipeError, ConnectionResetError):
        pass
    outcome = raw_outcome(sock)
    outcome["resets"] = len(outcome["resets"])
    return outcome


def run_graceful(port, path):
    """Asks for `path`, then tells on standard output, line by line, what the server does. Read
    frame by frame: the h2 package takes any GOAWAY as the end, while the streams it names still
    get their answers."""
    sock = connect(port)
    encoder, decoder = hpack.Encoder(), hpack.Decoder()
    sock.sendall(PREFACE + frame(4, 0, 0, b"") + frame(1, 5, 1, request_block(encoder, path)))
    print("sent", flush=True)
    data, status, body = b"", 0, b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            break
        data += chunk
        while len(data) >= 9:
            n = struct.unpack("!I", b"\0" + data[:3])[0]
            if len(data) < 9 + n:
                break
            kind, flags = data[3], data[4]
            stream = struct.unpack("!I", data[5:9])[0] & 0x7FFFFFFF
            payload, data = data[9:9 + n], data[9 + n:]
            if kind == 4 and not flags & 1:
                sock.sendall(frame(4, 1, 0, b""))
            elif kind == 7:
                last, code = struct.unpack("!II", payload[:8])
                print("goaway %d %d" % (last & 0x7FFFFFFF, code), flush=True)
            elif kind == 1 and stream == 1:
                status = next(int(v) for k, v in decoder.decode(payload) if k in (":status", b":status"))
            elif kind == 0 and stream == 1:
                body += payload
            if kind in (0, 1) and stream == 1 and flags & 1:
                print("answer %d %s" % (status, body.decode()), flush=True)
    print("closed", flush=True)


def main():
    port, command = int(sys.argv[1]), sys.argv[2]
    if command == "requests":
        result = run_requests(port, json.loads(sys.argv[3]))
    elif command == "events":
        options = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
        result = run_events(port, sys.argv[3], options.get("commands", []), options.get("path", "/v1/events"),
                            options.get("method", "CONNECT"), options.get("protocol", "websocket"), options.get("bearer", False))
    elif command == "graceful":
        run_graceful(port, sys.argv[3])
        return
    elif command == "attack":
        result = attack(port, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    else:
        raise SystemExit("unknown command " + command)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
