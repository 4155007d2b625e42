"""Native numerical core of sorvel.

The extension modules live in one sub-package per x86-64 microarchitecture
level (``sorvel.x86_64_v2``, ``sorvel.x86_64_v3``, ``sorvel.x86_64_v4``); each
level holds the same modules compiled for that instruction set. Choosing the
level to import is the caller's business.
"""

LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")
