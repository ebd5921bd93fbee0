"""What the stand-in keeps across restarts: the state of its modules in one file,
state.json in the state folder, loaded at start and written back after changes.

A module registers its part with

    cloud.state.register("accounts", dump, load)

where dump() returns the part as a JSON value (taking whatever lock guards it) and load(value)
restores it at start, with None when the file holds no such part (a first start). The parts
are loaded in the order registered, once every module is registered, so a part may refer to
those before it.

The file is written whole, to a temporary file that is then renamed over it, so a reader (or a
stand-in killed in the middle of a write) finds the old state or the new one, never a mixture.
A module marks what it changed: changed() for a change that must outlast a stand-in killed,
written on the state's own thread within WRITE_DELAY (later changes in that time joining it);
touched() for one that can wait for the next write or the clean stop (close()), such as a
clock that moves on with every request.
"""

import json
import os
import threading

STATE_FILE = "state.json"
WRITE_DELAY = 0.05  # seconds a write waits for further changes to join it


class StateError(Exception):
    """A state file that cannot be read back."""


class State:
    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, STATE_FILE)
        self._parts = []  # (name, dump, load), in the order registered
        self._cond = threading.Condition()
        self._dirty = False  # a change to write soon; guarded by _cond
        self._touched = False  # a change to write with the next write; guarded by _cond
        self._closed = False  # guarded by _cond
        self._write_lock = threading.Lock()  # one write at a time
        self._writer = None

    def register(self, name, dump, load):
        self._parts.append((name, dump, load))

    def load(self):
        """Hands each registered module its saved part (None for a part the file lacks, or
        without a file); raises StateError for a file that is not a state."""
        saved = {}
        try:
            with open(self.path, encoding="utf-8") as f:
                saved = json.load(f)
        except FileNotFoundError:
            pass
        except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
            raise StateError(f"{self.path}: {e}") from None
        if not isinstance(saved, dict):
            raise StateError(f"{self.path}: not a JSON object")
        for name, _, load in self._parts:
            load(saved.get(name))

    def start(self):
        """Starts the thread that writes changes, with a first write of the state as loaded
        (and made anew: a fresh demo account)."""
        self.changed()
        self._writer = threading.Thread(target=self._write_loop, name="state-writer",
                                        daemon=True)
        self._writer.start()

    def changed(self):
        """Marks the state changed: it is written soon."""
        with self._cond:
            self._dirty = True
            self._cond.notify()

    def touched(self):
        """Marks the state changed: it is written with the next write, or by close()."""
        with self._cond:
            self._touched = True

    def close(self):
        """Stops the writer and writes what changed since its last write."""
        with self._cond:
            self._closed = True
            self._cond.notify()
        if self._writer is not None:
            self._writer.join()
        self._write_if_dirty()

    def _write_loop(self):
        while True:
            with self._cond:
                while not self._dirty and not self._closed:
                    self._cond.wait()
                if self._closed:
                    return
                # Let the changes of a burst join this write.
                self._cond.wait(WRITE_DELAY)
            self._write_if_dirty()

    def _write_if_dirty(self):
        with self._write_lock:
            with self._cond:
                if not self._dirty and not (self._touched and self._closed):
                    return
                self._dirty = self._touched = False
            self._write()

    def _write(self):
        value = {name: dump() for name, dump, _ in self._parts}
        tmp = f"{self.path}.{os.getpid()}.tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(value, f, separators=(",", ":"))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.path)
