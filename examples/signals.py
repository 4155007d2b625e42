"""The signals that end a run: SIGINT (Ctrl-C), SIGTERM (kill, a batch
scheduler's time limit) and SIGHUP (a closed terminal).

Python runs a signal's handler between two instructions of whatever Python
code the main thread runs, a weak reference's callback or a finaliser
included: h5py drops its objects through such callbacks. An exception raised
there is reported as ignored (a traceback on stderr) and dropped, and the run
goes on. So a handler never raises where that can happen:

- `held` (a context manager or decorator) wraps the code that drops such
  objects (h5py's writes and reads): there the signals are only noted, and
  `hand_on`, called between pieces of work, gives each noted one to the
  handler it held, as does the way out. The native kernels still stop early
  on SIGINT there: their workers read the signal's wake-up byte, not the
  handler.
- `handled` is the driver's: the first signal raises (KeyboardInterrupt for
  SIGINT, Terminated for the others) and is remembered. Should a library
  drop the exception all the same, a check point between steps raises it
  again, as does the next signal; else later signals are only noted, so
  that the clean-up it starts runs to its end, and so are those that come
  once the run has ended.

A signal the caller ignores (nohup ignores SIGHUP, a script's background job
SIGINT) stays ignored.
"""
import contextlib
import signal
import sys
import threading

# What each signal is called in the one line a run ends with; the exit
# status is 128 + the signal's number, as a shell reports a death by it.
ENDINGS = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated", signal.SIGHUP: "hung up"}


class Terminated(KeyboardInterrupt):
    """SIGTERM or SIGHUP: a KeyboardInterrupt, so that whatever cleans up
    after Ctrl-C cleans up after these too."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def raised(signum):
    """The exception a signal ends the run with."""
    if signum != signal.SIGINT:
        return Terminated(signum)
    error = KeyboardInterrupt()
    error.signum = signum
    return error


def signal_of(error):
    """The signal a KeyboardInterrupt stands for (a native kernel raises a
    plain one for SIGINT)."""
    return getattr(error, "signum", signal.SIGINT)


def _main_thread():
    return threading.current_thread() is threading.main_thread()


def _set(handlers, replaced):
    """Sets each {signal: handler}, the handlers replaced put in `replaced`.
    signal.signal runs the handlers of pending signals before it sets one,
    and such a handler may raise: every handler is set all the same, and
    the first such exception raised once they are."""
    error = None
    for signum, handler in handlers.items():
        while True:
            try:
                before = signal.signal(signum, handler)
                break
            except (ValueError, TypeError, OSError):
                raise
            except BaseException as e:            # a pending signal's handler; set it again
                error = error or e
        replaced.setdefault(signum, before)
    if error is not None:
        raise error


class _Hold:
    depth = 0          # held blocks the main thread is in
    replaced = {}      # signal: the handler held
    noted = []         # signals come while held, in order, each once


def _note(signum, frame):
    if signum not in _Hold.noted:
        _Hold.noted.append(signum)


class held(contextlib.ContextDecorator):
    """Holds SIGINT, SIGTERM and SIGHUP, those with a Python handler, while
    the block runs: each is noted, handed to its handler by `hand_on` and on
    the way out (the outermost block's, when nested). Used as a decorator it
    holds them until the function's locals are gone too. In a thread other
    than the main one, nothing is held."""

    def __enter__(self):
        if not _main_thread():
            return self
        _Hold.depth += 1
        if _Hold.depth == 1:
            wanted = {s: _note for s in ENDINGS if callable(signal.getsignal(s))}
            try:
                _set(wanted, _Hold.replaced)
            except BaseException:
                _Hold.depth = 0
                self._release()
                raise
        return self

    def __exit__(self, *exc):
        if _main_thread():
            _Hold.depth -= 1
            if _Hold.depth == 0:
                self._release()
        return False

    @staticmethod
    def _release():
        replaced = dict(_Hold.replaced)
        try:
            _set(replaced, {})
        finally:
            _Hold.replaced.clear()
            _hand_on(replaced, sys._getframe(1))


def _hand_on(handlers, frame):
    while _Hold.noted:
        signum = _Hold.noted.pop(0)
        handlers[signum](signum, frame)


def hand_on():
    """Gives each signal noted so far to the handler held, which may raise:
    a held block's check point, where an exception can be raised."""
    if _Hold.noted and _main_thread():
        _hand_on(_Hold.replaced, sys._getframe(1))


def in_forked_child():
    """In a child forked to work for this process: an interrupt is the
    parent's to handle (it ends the child), SIGTERM and SIGHUP end the child
    as by default, unless ignored."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)
    _Hold.depth, _Hold.noted = 0, []


class _Heard:
    def __init__(self):
        self.signals = []      # in order of arrival
        self.raising = True    # the next signal raises
        self.ended = False

    def handler(self, signum, frame):
        self.signals.append(signum)
        if self.raising and not self.ended:
            self.raising = False
            raise self._exception()

    def _exception(self):
        error = raised(self.signals[0])
        error.heard_by = self              # for `dropped` to know it
        return error

    def check(self):
        """Raises the first signal heard, if any: for a check point of the
        run, reached only when a library dropped the exception."""
        if self.signals and not self.ended:
            raise self._exception()

    def end(self):
        """The run has ended: signals from now on are only noted."""
        self.ended = True

    def dropped(self, unraisable, previous):
        # The interpreter reports an exception it drops: one of ours was
        # noted and is raised again at the next check point, or by the next
        # signal; it is no traceback.
        if getattr(unraisable.exc_value, "heard_by", None) is self:
            self.raising = True
            return
        previous(unraisable)


@contextlib.contextmanager
def handled():
    """The driver's handling of the signals that end a run, for the block:
    yields its record, whose `check` raises a signal heard and `end` says
    that the run has ended. Outside the main thread nothing is handled."""
    heard = _Heard()
    if not _main_thread():
        yield heard
        return
    replaced = {}
    hook = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: heard.dropped(unraisable, hook)
    try:
        _set({s: heard.handler for s in ENDINGS if signal.getsignal(s) is not signal.SIG_IGN}, replaced)
        yield heard
    finally:
        heard.end()
        try:
            _set(replaced, {})
        finally:
            sys.unraisablehook = hook
