#!/usr/bin/env python3
"""Builds the front end's output folder: the page files of web/ copied as they
are, and the scripts of web/src/ joined into app.js in the order web/src/ORDER
lists them, inside one function: nothing of the application leaks into the
page's globals but what a file hands to window itself.

  build_web.py WEB_DIR OUT_DIR
"""
import pathlib
import shutil
import sys

# The page files copied beside the joined script.
PAGE_FILES = ("index.html", "style.css", "theme.js", "precheck-reports.js")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: build_web.py WEB_DIR OUT_DIR")
    web = pathlib.Path(sys.argv[1])
    out = pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for name in PAGE_FILES:
        shutil.copyfile(web / name, out / name)
    order = [
        line.strip()
        for line in (web / "src" / "ORDER").read_text(encoding="utf-8").splitlines()
        if line.strip() and not line.lstrip().startswith("#")
    ]
    parts = []
    for name in order:
        text = (web / "src" / name).read_text(encoding="utf-8")
        parts.append("// ---- %s\n%s%s" % (name, text, "" if text.endswith("\n") else "\n"))
    app = "(function () {\n\"use strict\";\n%s})();\n" % "".join(parts)
    (out / "app.js").write_text(app, encoding="utf-8")


if __name__ == "__main__":
    main()
