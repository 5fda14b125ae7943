"""The README and the pages under doc/ as the tests read them: a section's text, the logical lines of its indented
code blocks, the curl calls written there, the rows of a page's tables, the links between the pages, and the prose
paragraphs with their lengths."""

import os
import re
import shlex

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
README = os.path.join(ROOT, "README.md")
DOC = os.path.join(ROOT, "doc")
VARIABLE = re.compile(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?")
# [text](target): the target up to its closing parenthesis (no page here names a target with one).
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def readme_text():
    with open(README, encoding="utf-8") as f:
        return f.read()


def doc_text(name):
    """The text of doc/<name> ("damaged-files.md", "policy/packages.md")."""
    with open(os.path.join(DOC, name), encoding="utf-8") as f:
        return f.read()


def doc_section(name, title):
    """The text of the section of doc/<name> headed "## <title>"."""
    return section(title, doc_text(name))


def doc_pages():
    """Every page under doc/, as a path relative to doc/, sorted."""
    pages = []
    for directory, _, files in os.walk(DOC):
        pages += [os.path.relpath(os.path.join(directory, f), DOC) for f in files if f.endswith(".md")]
    return sorted(pages)


def flat(text):
    """The text with every run of white space made one space, as quoted prose reads across line breaks."""
    return " ".join(text.split())


def section(title, text=None):
    """The text of the section headed "## <title>", up to the next such heading."""
    text = readme_text() if text is None else text
    heading = f"## {title}\n"
    start = text.index(heading)
    end = text.find("\n## ", start + len(heading))
    return text[start:end if end >= 0 else len(text)]


def code_lines(section_text):
    """The logical lines of the section's indented code blocks, continuations joined."""
    lines = []
    pending = ""
    for line in section_text.split("\n"):
        if not line.startswith("    "):
            if pending:
                raise AssertionError(f"continued line without its end: {pending!r}")
            continue
        part = line[4:]
        if part.endswith("\\"):
            pending += part[:-1]
            continue
        lines.append((pending + part).strip())
        pending = ""
    return [line for line in lines if line and not line.startswith("#")]


def expand(text, variables):
    """The text with each $NAME or ${NAME} replaced by its value; a name without one fails."""
    def value(match):
        name = match.group(1)
        if name not in variables:
            raise AssertionError(f"{name} used before a command set it: {text!r}")
        return variables[name]
    return VARIABLE.sub(value, text)


def parse_curl(command):
    """(user, body, headers, url, flags) of a curl call that uses only the options the README's calls use; flags
    holds the options without a value ("-s", "--fail-with-body")."""
    words = shlex.split(command)
    if words[0] != "curl":
        raise AssertionError(f"not a curl call: {command!r}")
    user = body = url = None
    headers = {}
    flags = []
    i = 1
    while i < len(words):
        word = words[i]
        if word in ("-s", "--fail-with-body"):
            flags.append(word)
            i += 1
        elif word in ("--user", "--data-binary", "-H"):
            arg = words[i + 1]
            i += 2
            if word == "--user":
                user = arg
            elif word == "--data-binary":
                body = arg
            else:
                name, _, val = arg.partition(":")
                headers[name.strip()] = val.strip()
        elif word.startswith("-"):
            raise AssertionError(f"option this test does not know: {word} in {command!r}")
        else:
            url = word
            i += 1
    if user is None or body is None or url is None:
        raise AssertionError(f"incomplete curl call: {command!r}")
    return user, body, headers, url, flags


def anchor(heading):
    """The fragment a heading gets: lower case, its punctuation dropped, spaces made hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text):
    """The fragments of the text's headings, code blocks left out."""
    return {anchor(line.lstrip("#")) for line in text.split("\n") if re.match(r"#{1,6} ", line)}


def links(text):
    """The targets of the text's links outside its code, those to other sites left out: "doc/x.md", "#part",
    "x.md#part"."""
    prose = "\n".join(line for line in text.split("\n") if not line.startswith("    "))
    prose = re.sub(r"`[^`]*`", "", prose)
    return [target for target in LINK.findall(prose) if not re.match(r"[a-z]+:", target)]


def resolve(page, target):
    """(file, fragment) that a link of the file `page` to `target` leads to; fragment None when it names none."""
    path, _, fragment = target.partition("#")
    file = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
    return file, fragment or None


def paragraphs(text):
    """The prose paragraphs of the text: runs of lines between blank lines, without headings, code blocks and
    tables; each item of a list counts as one paragraph."""
    found = []
    for block in re.split(r"\n[ \t]*\n", text):
        lines = [line for line in block.split("\n") if line.strip()]
        if not lines or lines[0].startswith(("    ", "#", "|")):
            continue
        current = []
        for line in lines:
            if re.match(r"(- |\d+\. )", line) and current:
                found.append(" ".join(current))
                current = []
            current.append(line.strip())
        found.append(" ".join(current))
    return found


def table_rows(text):
    """The rows of the text's tables, each a dict from its table's column headings to the cells' text."""
    rows = []
    header = None
    for line in text.split("\n"):
        if not line.startswith("|"):
            header = None
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if header is None:
            header = cells
        elif not all(re.fullmatch(r":?-+:?", cell) for cell in cells):
            if len(cells) != len(header):
                raise AssertionError(f"a row of {len(cells)} cells under {len(header)} headings: {line!r}")
            rows.append(dict(zip(header, cells)))
    return rows


def table_row(text, column, containing):
    """The one row of the text's tables whose cell in `column` holds `containing` (white space made single)."""
    found = [row for row in table_rows(text) if flat(containing) in flat(row.get(column, ""))]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} rows whose {column!r} holds {containing!r}")
    return found[0]
