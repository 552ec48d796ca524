#!/usr/bin/env python3
"""Writes the package's documentation files, gzip-compressed as Debian
installs them.

  make_docs.py cli PROGRAM EXTRA CHANGELOG OUT.1.gz
      velquist-cli(1) from the program's own --help, --version and each
      command's --help, followed by the hand-written sections in EXTRA.
  make_docs.py page TEMPLATE CHANGELOG OUT.1.gz [KEY=VALUE ...]
      a hand-written page with @DATE@ and each @KEY@ filled in.
  make_docs.py gzip FILE OUT.gz
      FILE compressed.

The date on a page is the date of the newest entry of the package's
changelog, so the same sources give the same bytes on every build.
"""

import email.utils
import gzip
import io
import re
import subprocess
import sys


def changelog_date(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(" -- "):
                stamp = line.split(">", 1)[1].strip()
                return email.utils.parsedate_to_datetime(stamp).strftime("%Y-%m-%d")
    raise SystemExit("%s: no trailer line with a date" % path)


def write_gzip(path, text):
    # No file name and a zero time stamp in the gzip header: reproducible.
    buf = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=buf, compresslevel=9, mtime=0) as z:
        z.write(text.encode("utf-8"))
    with open(path, "wb") as f:
        f.write(buf.getvalue())


def esc(text):
    """Roff-escapes running text."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def run(program, *args):
    # No locale or platform settings of the build machine leak into the page.
    env = {"LC_ALL": "C.UTF-8", "QT_QPA_PLATFORM": "offscreen", "PATH": "/usr/bin:/bin"}
    out = subprocess.run([program, *args], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, check=True, timeout=60)
    return out.stdout.decode("utf-8")


# --- reading the help text -------------------------------------------------

def blocks(text):
    """Paragraphs of the help text, each a list of lines without line ends."""
    result, current = [], []
    for line in text.splitlines():
        if line.strip():
            current.append(line.rstrip())
        elif current:
            result.append(current)
            current = []
    if current:
        result.append(current)
    return result


def entries(lines):
    """Two-column list items: '  NAME ARGS   text' with text continued on
    deeper-indented lines. Returns [(term, text)]."""
    items = []
    for line in lines:
        m = re.match(r"^ {1,4}(\S.*?)(?: {2,}(\S.*))?$", line)
        if m and not line.startswith(" " * 6):
            items.append([m.group(1), m.group(2) or ""])
        elif items:
            items[-1][1] = (items[-1][1] + " " + line.strip()).strip()
    return [(term, text) for term, text in items]


def parse_help(text):
    """{'usage': str, 'about': [str], 'lists': [(title, entries)],
    'notes': [(title, text)]}"""
    page = {"usage": "", "about": [], "lists": [], "notes": []}
    for block in blocks(text):
        head = block[0]
        if head.startswith("Usage: "):
            page["usage"] = head[len("Usage: "):]
            if len(block) > 1:
                page["about"].append(" ".join(l.strip() for l in block[1:]))
        elif head.endswith(":") and len(block) > 1 and block[1].startswith(" "):
            page["lists"].append((head[:-1], entries(block[1:])))
        else:
            m = re.match(r"^([A-Z][a-z ]+): (.*)$", head)
            joined = " ".join(l.strip() for l in block[1:])
            if m:
                page["notes"].append((m.group(1), (m.group(2) + " " + joined).strip()))
            else:
                page["about"].append((head.strip() + " " + joined).strip())
    return page


# --- writing roff ----------------------------------------------------------

def term_roff(term):
    """'--simulate[=FILE]' or '--pid <PID>' or 'bt-mac ADDR': the option or
    command in bold, its arguments in italics."""
    parts = []
    for word in term.split(" "):
        m = re.match(r"^(-[^\[<=,]*)(.*)$", word)
        if m:
            parts.append("\\fB%s\\fR%s" % (esc(m.group(1)), arg_roff(m.group(2))))
        elif re.match(r"^[A-Z<\[]", word):
            parts.append(arg_roff(re.sub(r"^<(.*)>$", r"\1", word)))
        else:
            parts.append("\\fB%s\\fR" % esc(word))
    return " ".join(parts)


def arg_roff(text):
    return re.sub(r"([A-Z][A-Z_|]*[A-Z]|[A-Z])", lambda m: "\\fI%s\\fR" % m.group(1),
                  esc(text))


def flags(term):
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", term))


def tagged_list(items):
    out = []
    for term, text in items:
        out += [".TP", term_roff(term), esc(text)]
    return out


# The help text opens with a full sentence; whatis(1) wants a short line.
NAME_LINE = "configure and upgrade Bluetooth devices over USB HID from a shell"


def cli_page(program, extra, changelog):
    version = run(program, "--version").strip().split()[-1]
    main = parse_help(run(program, "--help"))
    name = "velquist-cli"
    lists = dict(main["lists"])
    commands = lists.get("Commands", [])
    global_items = lists.get("Global options", [])

    sub = []
    for term, summary in commands:
        cmd = term.split(" ")[0]
        sub.append((cmd, term, parse_help(run(program, cmd, "--help"))))

    def options(page):
        return dict(page["lists"]).get("Options", [])

    # A command's copy of a global option is left out, and the options that
    # every command takes are listed once.
    global_flags = set().union(*(flags(t) for t, _ in global_items))
    shared = None
    for _, _, page in sub:
        mine = [o for o in options(page) if not flags(o[0]) & global_flags]
        shared = mine if shared is None else [o for o in shared if o in mine]
    shared = shared or []

    out = ['.TH VELQUIST\\-CLI 1 "%s" "velquist\\-cli %s" "User Commands"'
           % (changelog_date(changelog), esc(version))]
    out += [".SH NAME", "velquist\\-cli \\- " + esc(NAME_LINE)]
    out += [".SH SYNOPSIS", ".B velquist\\-cli", arg_roff(
        main["usage"].split(" ", 1)[1] if " " in main["usage"] else "")]
    out += [".SH DESCRIPTION"]
    for para in main["about"]:
        out += [esc(para), ".PP"]
    out.pop()
    out += [".SH GLOBAL OPTIONS"] + tagged_list(global_items)
    out += [".SH COMMANDS"]
    for cmd, term, page in sub:
        out += [".SS " + term_roff(term), ".B velquist\\-cli",
                arg_roff(page["usage"].split(" ", 1)[1]) if " " in page["usage"] else ""]
        for para in page["about"]:
            out += [".PP", esc(para)]
        own = [o for o in options(page) if o not in shared and not flags(o[0]) & global_flags]
        if own:
            out += [".PP", "Options:", ".RS"] + tagged_list(own) + [".RE"]
    if shared:
        out += [".SH OPTIONS OF EVERY COMMAND"] + tagged_list(shared)
    for title, text in main["notes"]:
        out += [".SH " + esc(title.upper()), esc(text)]
    with open(extra, encoding="utf-8") as f:
        out += [line.rstrip("\n") for line in f if not line.startswith('.\\"')]
    return "\n".join(l for l in out if l != "") + "\n"


def template_page(template, changelog, values):
    with open(template, encoding="utf-8") as f:
        text = f.read()
    values = dict(v.split("=", 1) for v in values)
    values["DATE"] = changelog_date(changelog)
    text = re.sub(r"@([A-Z_]+)@", lambda m: values[m.group(1)], text)
    return text


def main(argv):
    if len(argv) == 6 and argv[1] == "cli":
        write_gzip(argv[5], cli_page(argv[2], argv[3], argv[4]))
    elif len(argv) >= 5 and argv[1] == "page":
        write_gzip(argv[4], template_page(argv[2], argv[3], argv[5:]))
    elif len(argv) == 4 and argv[1] == "gzip":
        with open(argv[2], encoding="utf-8") as f:
            write_gzip(argv[3], f.read())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
