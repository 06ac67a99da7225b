#!/usr/bin/env bash
# The README and the reference pages in docs/ link to each other: every
# relative link names a file that exists and, after "#", a heading of that
# file (as its anchor: lower case, punctuation dropped, spaces as "-"). So a
# page or heading that moves or is renamed cannot leave a link behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 - README.md docs/*.md <<'PY'
import os, re, sys

def anchors(path):
    found = set()
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    for line in text.splitlines():
        m = re.match(r"#+ (.*)", line)
        if m:
            title = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower())
            found.add(title.replace(" ", "-"))
    return found

bad = 0
for page in sys.argv[1:]:
    with open(page, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    for link in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", link):
            continue
        path, _, anchor = link.partition("#")
        target = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.isfile(target):
            print(f"links: {page}: no file for {link}")
            bad += 1
        elif anchor and anchor not in anchors(target):
            print(f"links: {page}: no heading for {link}")
            bad += 1
if bad:
    sys.exit(1)
print(f"links: every link of {len(sys.argv) - 1} pages resolves")
PY
