#!/usr/bin/env python3
"""The README's tables for Linux users say what the program says.

The table under "### DOS options" names exactly the options that the
program's help names (its usage line and its option lines, all pages), and
every program word in the table under "### Words on the screen" is one of
the program's own texts.
"""
import re
import subprocess
import sys
from pathlib import Path

readme_path, tubran = Path(sys.argv[1]), sys.argv[2]
source_root = readme_path.parent
readme = readme_path.read_text(encoding="utf-8")


def table_under(heading):
    lines = readme.splitlines()
    if heading not in lines:
        sys.exit(f"README.md has no heading {heading!r}")
    rows = []
    for line in lines[lines.index(heading) + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("|") and not re.match(r"^\|[-| ]+\|$", line):
            rows.append([cell.strip() for cell in line.strip("|").split("|")])
    if len(rows) < 2:
        sys.exit(f"README.md has no table under {heading!r}")
    return rows[1:]  # without the header row


OPTION = r"/(?:[A-Z]+(?:=nnn)?|!|\?)"

readme_options = set()
for row in table_under("### DOS options"):
    found = re.findall(r"`(" + OPTION + r")`", row[0])
    if not found:
        sys.exit(f"a DOS options row names no option: {row[0]}")
    readme_options.update(found)

# The help's three pages; its prompts get Esc when the input runs out.
help_text = subprocess.run([tubran, "--no-wait", "--", "/?"], stdin=subprocess.DEVNULL,
                           capture_output=True, check=True, text=True).stdout
help_options = set()
for line in help_text.splitlines():
    described = re.match(r"^(/\S.*?)\s*:", line)
    if described:
        help_options.update(re.findall(OPTION, described.group(1)))
    if "[/" in line:
        help_options.update(re.findall(r"\[(" + OPTION + r")\]", line))
if len(help_options) < 10:
    sys.exit(f"too few options read from the help: {sorted(help_options)}")

status = 0
for name in sorted(help_options - readme_options):
    print(f"the help lists {name}, the README's DOS options table does not")
    status = 1
for name in sorted(readme_options - help_options):
    print(f"the README's DOS options table lists {name}, the help does not")
    status = 1

program_texts = "\n".join(
    path.read_text(encoding="utf-8")
    for folder in ("app", "console", "scan", "integrity", "viruses")
    for path in sorted((source_root / folder).glob("*.cpp")))
words = 0
for row in table_under("### Words on the screen"):
    for word in re.findall(r"`([^`]+)`", row[0]):
        words += 1
        if word not in program_texts:
            print(f"the README's words table quotes {word!r}, which no program text holds")
            status = 1
if words < 5:
    print("the README's words table quotes too few words")
    status = 1

if status == 0:
    print(f"readme: {len(help_options)} DOS options and {words} program words agree with the program")
sys.exit(status)
