"""The engine's side of a plugin host's shared-memory exchange block, written
from the block's documented byte layout alone (no engine code): a block that
a test creates, fills with a block of audio, MIDI events and parameter
changes, posts through the host's wake semaphore, and reads back."""

import ctypes
import mmap
import os
import struct
import time

MAGIC = 0x514E504C
VERSION = 5
SIZE = 460_960
# Offsets in the block.
REQUEST_SEQ, DONE_SEQ, READY, RESET = 8, 16, 24, 28
SAMPLES, CHANNELS, EVENT_COUNT, HAS_MIDI = 32, 36, 40, 44
OTHER_RING, MESSAGE_RING = 48, 17_464
EVENTS, AUDIO0, AUDIO1 = 34_880, 43_072, 75_840
# The block's transport state (ShmProcessContext), after the audio: six doubles
# (rate, tempo, position, bar start, loop start and end in quarter notes), the
# position in samples, numerator, denominator and flags. Flags without
# CONTEXT_VALID (as in a zeroed block): no state given.
CONTEXT = 108_608
PLAYING, RECORDING, LOOPING, CONTEXT_VALID = 1, 2, 4, 8
# A request of several blocks (ShmRun), after the context: blockCount,
# paramCount, the engine's CPU plus one (offline instances) and a reserved
# word, 256 blocks of samples, paramEnd and a context (80 bytes), 1024
# parameter changes as in a ring, then the run's own two audio arrays.
# blockCount 0: the request is the one block.
RUN = 108_680
RUN_ENGINE_CPU = RUN + 8
RUN_BLOCKS, RUN_PARAMS = RUN + 16, RUN + 16 + 256 * 80
RUN_AUDIO0, RUN_AUDIO1 = RUN + 90_128, RUN + 221_200
MAX_RUN_BLOCKS, MAX_RUN_PARAMS, RUN_SAMPLES = 256, 1024, 32768
# After the run: the latency the host's plugin reports, written with every
# answer, and a reserved word.
LATENCY = RUN + 352_272
MAX_SAMPLES, MAX_EVENTS = 8192, 1024
# A parameter ring: writeIndex, readIndex, then 256 entries of a 64-byte name and a float.
RING_SLOTS, ENTRY_BYTES, NAME_BYTES = 256, 68, 64

_libc = ctypes.CDLL(None, use_errno=True)
_libc.shm_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint]
_libc.shm_unlink.argtypes = [ctypes.c_char_p]
_libc.sem_open.restype = ctypes.c_void_p
_libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
_libc.sem_post.argtypes = [ctypes.c_void_p]
_libc.sem_close.argtypes = [ctypes.c_void_p]
_libc.sem_unlink.argtypes = [ctypes.c_char_p]

_names = iter(range(1, 1 << 30))


def unique_name(prefix):
    """A block or semaphore name of this test process, like the engine's "/qnp-<pid>-<n>"."""
    return "/%s-%d-%d" % (prefix, os.getpid(), next(_names))


def _check(result, what):
    if result is None or result == -1:
        err = ctypes.get_errno()
        raise OSError(err, "%s failed: %s" % (what, os.strerror(err)))
    return result


class WakeSemaphore:
    """The engine's named wake semaphore (initial count 0)."""

    def __init__(self):
        self.name = unique_name("qnh")
        _libc.sem_unlink(self.name.encode())
        self.handle = _check(_libc.sem_open(self.name.encode(), os.O_CREAT | os.O_EXCL, 0o600, 0), "sem_open")

    def post(self):
        _libc.sem_post(self.handle)

    def close(self):
        _libc.sem_close(self.handle)
        _libc.sem_unlink(self.name.encode())


class ExchangeBlock:
    """One instance's block, created as the engine creates it: exclusive, 0600, zeroed, magic and version."""

    def __init__(self, size=SIZE, magic=MAGIC, version=VERSION):
        self.name = unique_name("qnp")
        fd = _check(_libc.shm_open(self.name.encode(), os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600), "shm_open")
        try:
            os.ftruncate(fd, size)
            self.mem = mmap.mmap(fd, size)
        finally:
            os.close(fd)
        if size >= 8:
            struct.pack_into("<II", self.mem, 0, magic, version)
        self.seq = 0

    def unlink(self):
        _libc.shm_unlink(self.name.encode())

    def close(self):
        self.unlink()
        self.mem.close()

    # --- fields ------------------------------------------------------------
    def u32(self, offset):
        return struct.unpack_from("<I", self.mem, offset)[0]

    def u64(self, offset):
        return struct.unpack_from("<Q", self.mem, offset)[0]

    def set_i32(self, offset, value):
        struct.pack_into("<i", self.mem, offset, value)

    def set_u32(self, offset, value):
        struct.pack_into("<I", self.mem, offset, value)

    def audio(self, channel, n):
        return list(struct.unpack_from("<%df" % n, self.mem, (AUDIO0, AUDIO1)[channel]))

    def set_audio(self, channel, samples):
        struct.pack_into("<%df" % len(samples), self.mem, (AUDIO0, AUDIO1)[channel], *samples)

    def set_context(self, rate, tempo, quarters, bar_start, loop, samples, signature, flags):
        """Writes the transport state of the next block; `loop` is (start, end) in quarter notes."""
        struct.pack_into("<6dqiiII", self.mem, CONTEXT, rate, tempo, quarters, bar_start, loop[0], loop[1], samples,
                         signature[0], signature[1], flags, 0)

    # --- parameter rings -------------------------------------------------------
    def push_param(self, name, value, ring=MESSAGE_RING):
        """The producer protocol; False when the ring is full. Names are cut to 63 bytes."""
        w, r = struct.unpack_from("<II", self.mem, ring)
        if (w + 1) & 0xFF == r:
            return False
        entry = ring + 8 + ENTRY_BYTES * w
        raw = name.encode()[:NAME_BYTES - 1]
        self.mem[entry:entry + NAME_BYTES] = raw + b"\0" * (NAME_BYTES - len(raw))
        struct.pack_into("<f", self.mem, entry + NAME_BYTES, value)
        struct.pack_into("<I", self.mem, ring, (w + 1) & 0xFF)
        return True

    def ring_empty(self, ring):
        w, r = struct.unpack_from("<II", self.mem, ring)
        return w == r

    # --- one block -----------------------------------------------------------
    def post(self, channels, samples=None, events=(), has_midi=False, channel_count=None, event_count=None):
        """Writes the input channels (lists of floats), the count fields and the events
        ((offset, number, value, noteOn, isController) tuples), then advances requestSeq.
        channel_count / samples / event_count override the counts written (for damaged blocks)."""
        n = len(channels[0]) if channels else 0
        for ch, data in enumerate(channels):
            self.set_audio(ch, data)
        self.set_i32(SAMPLES, n if samples is None else samples)
        self.set_i32(CHANNELS, len(channels) if channel_count is None else channel_count)
        for i, (offset, number, value, on, cc) in enumerate(events):
            struct.pack_into("<iBBBB", self.mem, EVENTS + 8 * i, offset, number, value, on, cc)
        self.set_i32(EVENT_COUNT, len(events) if event_count is None else event_count)
        self.set_i32(HAS_MIDI, 1 if has_midi else 0)
        self.set_i32(RUN, 0)
        self.seq = self.u64(REQUEST_SEQ) + 1
        struct.pack_into("<Q", self.mem, REQUEST_SEQ, self.seq)
        return self.seq

    def post_run(self, blocks, channel_count=2, block_count=None, param_count=None, engine_cpu=0):
        """A request of several blocks: each a dict of `channels` (lists of floats, laid one after the other),
        optional `context` (set_context's arguments), `params` ((name, value) pairs that come before it) and
        `samples` / `param_end` overriding what is written (for damaged requests). `engine_cpu` is written as
        it stands (the CPU plus one; 0: not known)."""
        offset, params = 0, 0
        for i, b in enumerate(blocks):
            for ch, data in enumerate(b["channels"]):
                struct.pack_into("<%df" % len(data), self.mem, (RUN_AUDIO0, RUN_AUDIO1)[ch] + 4 * offset, *data)
            for name, value in b.get("params", ()):
                entry = RUN_PARAMS + ENTRY_BYTES * params
                raw = name.encode()[:NAME_BYTES - 1]
                self.mem[entry:entry + NAME_BYTES] = raw + b"\0" * (NAME_BYTES - len(raw))
                struct.pack_into("<f", self.mem, entry + NAME_BYTES, value)
                params += 1
            n = len(b["channels"][0])
            at = RUN_BLOCKS + 80 * i
            struct.pack_into("<ii", self.mem, at, b.get("samples", n), b.get("param_end", params))
            context = b.get("context")
            if context is not None:
                rate, tempo, quarters, bar_start, loop, samples, signature, flags = context
                struct.pack_into("<6dqiiII", self.mem, at + 8, rate, tempo, quarters, bar_start, loop[0], loop[1],
                                 samples, signature[0], signature[1], flags, 0)
            offset += n
        struct.pack_into("<ii", self.mem, RUN, len(blocks) if block_count is None else block_count,
                         params if param_count is None else param_count)
        self.set_i32(RUN_ENGINE_CPU, engine_cpu)
        self.set_i32(CHANNELS, channel_count)
        self.set_i32(HAS_MIDI, 0)
        self.seq = self.u64(REQUEST_SEQ) + 1
        struct.pack_into("<Q", self.mem, REQUEST_SEQ, self.seq)
        return self.seq

    def run_audio(self, channel, n):
        return list(struct.unpack_from("<%df" % n, self.mem, (RUN_AUDIO0, RUN_AUDIO1)[channel]))

    def wait_done(self, seq=None, timeout=10.0):
        seq = self.seq if seq is None else seq
        deadline = time.monotonic() + timeout
        while self.u64(DONE_SEQ) < seq:
            if time.monotonic() > deadline:
                raise TimeoutError("block %d not answered (doneSeq %d)" % (seq, self.u64(DONE_SEQ)))
            time.sleep(0.0002)

    def wait_until(self, predicate, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise TimeoutError(what)
            time.sleep(0.0005)
