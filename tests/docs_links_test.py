#!/usr/bin/env python3
# docs_links_test.py SOURCE_DIR
# Every relative link of the README and the pages under docs/ names a file
# that exists and, after a '#', a heading of that file, as GitHub makes
# anchors of headings: a page moved or a heading renamed breaks none unseen.
import pathlib
import re
import sys

source = pathlib.Path(sys.argv[1])
pages = [source / "README.md", *sorted((source / "docs").glob("*.md"))]


def outside_code(text):
    # Fenced blocks hold shell comments and C preprocessor lines, not headings
    # or links; inline code may hold brackets.
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`]*`", "", text)


def anchors(page):
    found = set()
    for heading in re.findall(r"^#+ (.+)$", outside_code(page.read_text(encoding="utf-8")), flags=re.M):
        found.add(re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-"))
    return found


broken = []
for page in pages:
    for target in re.findall(r"\]\(([^)\s]+)\)", outside_code(page.read_text(encoding="utf-8"))):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(f"{page.relative_to(source)}: {target}: no such file")
        elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
            broken.append(f"{page.relative_to(source)}: {target}: no such heading")
for line in broken:
    print(line)
if broken:
    sys.exit(1)
print(f"Every relative link of {len(pages)} pages resolves.")
