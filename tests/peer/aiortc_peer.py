#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) for interoperability tests of our
data-channel stack. Speaks JSON lines: descriptions in on stdin and out on
stdout; echoes every message received on a data channel back on the same
channel, text as text and binary as binary.

Usage: aiortc_peer.py offer LABEL...   (makes the channels and the offer)
       aiortc_peer.py answer           (answers and echoes on the channels it gets)
Input: {"type": "offer"|"answer", "sdp": ...}, then end of input to quit.
Output: {"type": "offer"|"answer", "sdp": ...}, {"type": "open", "label": ...},
        {"type": "state", "state": ...}, {"type": "closed", "label": ...}.
aiortc puts every candidate in its descriptions and wants the partner's there
too (it does not wait for trickled ones).
"""
import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def attach(channel):
    @channel.on("message")
    def on_message(message):
        channel.send(message)

    @channel.on("close")
    def on_close():
        emit({"type": "closed", "label": channel.label})

    if channel.readyState == "open":
        emit({"type": "open", "label": channel.label})
    else:
        @channel.on("open")
        def on_open():
            emit({"type": "open", "label": channel.label})


async def read_message(reader):
    line = await reader.readline()
    if not line:
        return None
    return json.loads(line)


async def main():
    role = sys.argv[1]
    labels = sys.argv[2:]
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    pc = RTCPeerConnection()

    @pc.on("connectionstatechange")
    def on_state():
        emit({"type": "state", "state": pc.connectionState})

    @pc.on("datachannel")
    def on_datachannel(channel):
        attach(channel)

    if role == "offer":
        for label in labels:
            attach(pc.createDataChannel(label))
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
        answer = await read_message(reader)
        if answer is None:
            return
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    else:
        offer = await read_message(reader)
        if offer is None:
            return
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        emit({"type": "answer", "sdp": pc.localDescription.sdp})

    # Runs until the test closes our input.
    while await read_message(reader) is not None:
        pass
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
