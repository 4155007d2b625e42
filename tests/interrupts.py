"""Signals that meet a parallel region where it is known to be, so that an
interrupt test does not race the host's speed.

A module's interrupt watch (src/core/interrupt.hpp) takes its socket pair from
the module's `socketpair` attribute at each call, installs the write end as
the wake-up descriptor and has its workers poll the read end at their check
points. `held_region` hands the call a pair whose read end stays blocking, so
every worker waits at its first check point until a byte arrives: the region
cannot end before the signals a thread raises meanwhile have reached it.
Each signal's byte lets one worker past one check point: with several
signals, the region must make more check points than signals but the last.

`held_storm` is a storm of signals over the example's held blocks, for a
process of its own.
"""
import contextlib
import os
import signal
import socket
import subprocess
import sys
import threading
import time


class _HeldReadEnd(socket.socket):
    # The watch asks for a non-blocking read end; this one ignores it. A
    # builtin rather than a method of ours: no Python code runs between the
    # pair's making and the region, where a signal handler could take the
    # signal before the region does.
    setblocking = staticmethod(bool)


def _drained(sock):
    """Whether `sock` held any bytes, all of which are read."""
    got = False
    try:
        while sock.recv(4096):
            got = True
    except BlockingIOError:
        pass
    return got


@contextlib.contextmanager
def held_region(module, signals, stops=True, fillers=64):
    """Runs the block with the next interrupt watch of `module` held: once
    the block's call has made the watch's socket pair, a thread raises each
    of `signals`, then writes `fillers` bytes for the workers still waiting.

    A signal raised on a thread runs its handler there before raise_signal
    returns, so its byte is written by then: to the watch's descriptor once
    the call has installed it, else to the one before it (our own, installed
    for the block), in which case the signal is raised again. With `stops`
    the read end stays blocking after the fillers, so a region that the
    signals do not stop waits for ever (the test's time limit fails it);
    without, it turns non-blocking and the call may go on to its end. Yields
    a namespace whose `restored`, after the block, says whether the call put
    back the wake-up descriptor it found."""
    state = type("Held", (), {"restored": None})()
    made = threading.Lock()
    made.acquire()
    pair, ended = [], []
    real = module.socketpair
    peer, ours = socket.socketpair()
    peer.setblocking(False)
    ours.setblocking(False)
    before = signal.set_wakeup_fd(ours.fileno())

    def held_socketpair(*args):
        module.socketpair = real  # a later watch of the same call polls freely
        r, w = real(*args)
        pair.extend((_HeldReadEnd(fileno=r.detach()), w))
        made.release()  # last: the sender may take the interpreter from here
        return pair[0], pair[1]

    def send():
        made.acquire()
        if ended:
            return
        r, w = pair
        deadline = time.monotonic() + 60
        for sig in signals:
            signal.raise_signal(sig)
            while _drained(peer) and not ended and time.monotonic() < deadline:
                time.sleep(0.001)
                signal.raise_signal(sig)
        if not stops:
            socket.socket.setblocking(r, False)
        try:
            w.send(bytes(fillers))
        except OSError:  # the region had no worker left waiting and has closed the pair
            pass

    sender = threading.Thread(target=send)
    sender.start()
    module.socketpair = held_socketpair
    try:
        yield state
    finally:
        module.socketpair = real
        ended.append(True)
        if not pair:
            made.release()
        sender.join()
        state.restored = signal.set_wakeup_fd(before) == ours.fileno()
        # The call's references to the pair are gone; so go ours, and with
        # them its descriptors (which the test may count).
        pair.clear()
        peer.close()
        ours.close()


def sender_on_byte(delay=0.1):
    """A process that sends SIGINT to this one `delay` seconds after a byte
    reaches the pipe whose write end is returned; one whose pipe closes
    without a byte ends without a signal. Returns (write end, process)."""
    go_r, go_w = os.pipe()
    sender = subprocess.Popen(
        [sys.executable, "-c", "import os, sys, time; os.read(int(sys.argv[2]), 1) and "
         "(time.sleep(float(sys.argv[3])), os.kill(int(sys.argv[1]), 2))",
         str(os.getpid()), str(go_r), str(delay)], pass_fds=(go_r,))
    os.close(go_r)
    return go_w, sender


# Sends process argv[1] the signals argv[4:] in turn, 0 to argv[2] seconds
# apart, for argv[3] seconds.
_STORM = """
import os, random, sys, time
pid, gap, end, signums = int(sys.argv[1]), float(sys.argv[2]), time.monotonic() + float(sys.argv[3]), sys.argv[4:]
n = 0
while time.monotonic() < end:
    os.kill(pid, int(signums[n % len(signums)]))
    n += 1
    time.sleep(random.uniform(0, gap))
"""


def held_storm(signals, signums, seconds, gap=0.0002):
    """Runs `with signals.held(): signals.hand_on()` over and over for
    `seconds` while another process sends this one `signums` in turn, 0 to
    `gap` seconds apart; the handler of each raises KeyboardInterrupt while a
    block runs (a raise elsewhere would end the count). Returns the blocks
    run, those a signal ended, those after which the module was left in a
    block (`depth`) or with a signal noted, and whether, the storm over, a
    block leaves the handlers as they were. It replaces the handlers: run
    it in a process of its own."""
    hold = signals._Hold
    raising = False

    def handler(signum, frame):
        if raising:
            raise KeyboardInterrupt
    for signum in signums:
        signal.signal(signum, handler)
    end = time.monotonic() + seconds
    sender = subprocess.Popen([sys.executable, "-c", _STORM, str(os.getpid()), str(gap), str(seconds)]
                              + [str(int(s)) for s in signums])
    found = {"blocks": 0, "ended": 0, "left_in_a_block": 0, "left_noted": 0}
    while time.monotonic() < end:
        found["blocks"] += 1
        # Only the block's code may meet a raise: the count's own is
        # outside, where the handler does not raise.
        raising = True
        try:
            try:
                with signals.held():
                    signals.hand_on()
            finally:
                raising = False
        except KeyboardInterrupt:
            found["ended"] += 1
        found["left_in_a_block"] += hold.depth != 0
        found["left_noted"] += hold.noted != []
        hold.depth, hold.noted = 0, []
    sender.wait()
    time.sleep(0.05)                               # the last signal in
    with signals.held():
        pass
    found["put_back"] = all(signal.getsignal(s) is handler for s in signums)
    return found
