"""The README as the tests read it: a section's text, the logical lines of its indented code blocks, and the curl
calls written there."""

import os
import re
import shlex

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")
VARIABLE = re.compile(r"\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?")


def readme_text():
    with open(README, encoding="utf-8") as f:
        return f.read()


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
