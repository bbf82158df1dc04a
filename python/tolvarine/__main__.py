"""``python -m tolvarine``: the same command line as the ``tolvarine`` script."""

from .cli import entry

if __name__ == "__main__":
    raise SystemExit(entry())
