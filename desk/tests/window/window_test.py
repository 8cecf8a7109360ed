#!/usr/bin/env python3
"""Window tests of kelo-desktop: the real program under Xvfb, driven through
WebKitWebDriver. One case a run:

  window_test.py CASE BINARY SUPPRESSIONS
  window_test.py --list        (the case names, for CTest)

Each case starts its own display, driver and data folder; nothing but
127.0.0.1 is reached.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Failure  # noqa: E402
import window_cases_drivers  # noqa: E402
import window_cases_pages  # noqa: E402
import window_cases_tools  # noqa: E402


CASES = {
    name[len("case_"):]: fn
    for module in (window_cases_pages, window_cases_tools, window_cases_drivers)
    for name, fn in vars(module).items()
    if name.startswith("case_") and fn.__module__ == module.__name__
}


def main():
    if sys.argv[1:] == ["--list"]:
        print(";".join(sorted(CASES)))
        return
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        sys.exit("usage: window_test.py {%s} BINARY SUPPRESSIONS" % ",".join(sorted(CASES)))
    workdir = harness.make_workdir("kelo-window-")
    ctx = {"binary": os.path.abspath(sys.argv[2]), "workdir": workdir,
           "data_home": os.path.join(workdir, "data"), "suppressions": os.path.abspath(sys.argv[3])}
    try:
        CASES[sys.argv[1]](ctx)
    except Failure as e:
        print("FAILED %s: %s" % (sys.argv[1], e))
        print("work folder kept: " + workdir)
        sys.exit(1)
    print("PASSED " + sys.argv[1])
    harness.remove_workdir(workdir)


if __name__ == "__main__":
    main()
