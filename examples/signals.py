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
    """Sets each {signal: handler}, the handlers replaced put in `replaced`
    (the first one, if set again). A pending signal's handler runs in
    signal.signal before it sets one, and between any two calls, and it may
    raise: every handler is set all the same, and the first such exception
    raised once they are."""
    error = None
    while True:
        try:
            for signum, handler in handlers.items():
                # Kept before it is replaced: an exception may come between.
                replaced.setdefault(signum, _handler(signum))
                signal.signal(signum, handler)
            break
        except (ValueError, TypeError, OSError):
            raise
        except BaseException as e:            # a pending signal's handler; set them again
            error = error or e
    if error is not None:
        raise error


# A signal's handler runs, and may raise, as any call of the main thread
# returns, as a function starts and as a loop turns: within the bookkeeping
# below too. So no step of it needs a clean-up after: `_note` only notes
# while a held block holds (`holding`), and otherwise hands its signal to
# the handler it replaced. A `_note` set before the block holds, or left set
# after it (an exception cut the putting back short), acts as that handler;
# the next block puts it back.
class _Hold:
    depth = 0          # held blocks the main thread is in
    holding = False    # every `_note` is set and the block not left
    replaced = {}      # signal: the handler held, for each `_note` set
    noted = []         # signals come while holding, in order, each once


def _note(signum, frame):
    if _Hold.holding:
        if signum not in _Hold.noted:
            _Hold.noted.append(signum)
    else:
        _Hold.replaced[signum](signum, frame)


def _handler(signum):
    """The handler of `signum`: for a `_note` left set, the one it stands
    for."""
    handler = signal.getsignal(signum)
    if handler is _note and not _Hold.holding:
        return _Hold.replaced[signum]
    return handler


def _hold():
    """Sets `_note` for each signal with a Python handler, then holds; an
    exception meanwhile (a signal before the block holds) puts the handlers
    back."""
    replaced = {}
    for signum in ENDINGS:
        handler = _handler(signum)
        if callable(handler):
            replaced[signum] = handler
    _Hold.replaced = replaced
    try:
        for signum in replaced:
            signal.signal(signum, _note)
    except BaseException:
        _set(replaced, {})
        raise
    _Hold.holding = True


def _hand_on(frame, holding=True):
    """Gives each noted signal to the handler held, those noted meanwhile
    too; once none is left, holds on only if `holding`, with no call in
    between, so that none is noted after the last is given. While holding
    only these handlers can raise: the first exception one raises is raised
    once every signal is given."""
    error = None
    while _Hold.noted:
        signum = _Hold.noted.pop(0)
        try:
            _Hold.replaced[signum](signum, frame)
        except BaseException as e:
            error = error or e
    _Hold.holding = holding
    if error is not None:
        raise error


class held(contextlib.ContextDecorator):
    """Holds SIGINT, SIGTERM and SIGHUP, those with a Python handler, while
    the block runs: each is noted, handed to its handler by `hand_on` and on
    the way out (the outermost block's, when nested). Used as a decorator it
    holds them until the function's locals are gone too. In a thread other
    than the main one, nothing is held."""

    def __enter__(self):
        if _main_thread():
            try:
                _Hold.depth += 1
                if _Hold.depth == 1:
                    _hold()
            except BaseException:
                _Hold.depth -= 1
                raise
        return self

    def __exit__(self, *exc):
        if not _main_thread():
            return False
        if _Hold.depth > 1:
            _Hold.depth -= 1
            return False
        try:
            _hand_on(sys._getframe(1), holding=False)
        finally:
            _Hold.holding, _Hold.depth = False, 0
            _set(_Hold.replaced, {})
        return False


def hand_on():
    """Gives each signal noted so far to the handler held, which may raise:
    a held block's check point, where an exception can be raised."""
    if _Hold.noted and _main_thread():
        _hand_on(sys._getframe(1))


def in_forked_child():
    """In a child forked to work for this process: an interrupt is the
    parent's to handle (it ends the child), SIGTERM and SIGHUP end the child
    as by default, unless ignored. What the parent held is not the child's
    to hand on or put back."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)
    _Hold.depth, _Hold.holding, _Hold.replaced, _Hold.noted = 0, False, {}, []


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
