"""Reads docs/protocol.md: for every method of its tables, the result keys it
always answers and the error codes it may send.

Method tables have a header row beginning "| method |" and one row per
method whose first cell is the quoted method name. The result column is
"result" (or "extra keys" in the edit tables, whose replies are the session
state plus those keys). Keys are the backticked names at the top level of the
cell, before the first top-level ";" (what follows a ";" is conditional: "with
a device also ..."). "state" stands for the session-state keys, "transport
state" for the transport-state keys and 'the "<method>" object' for that
method's keys. Error codes are those of the row's errors cell, or, for tables
without one, of the "Errors:" paragraph after the table."""

import os
import re

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "protocol.md")

CODE = re.compile(r"\b(BRIDGE|AUDIO|SESSION|FILE|PLUGIN)-(\d{4})\b")
KEY = re.compile(r"`([A-Za-z][A-Za-z0-9]*)`")
QUOTED = re.compile(r'"([^"]*)"')


def cells(line):
    return [c.strip() for c in re.split(r"\s\|\s", line.strip().strip("|"))]


def codes_in(text):
    return {"QNL-%s-%s" % m for m in CODE.findall(text)}


def top_level(text):
    """The text outside brackets and parentheses, cut at the first top-level ';'."""
    out, depth = [], 0
    for ch in text:
        if ch in "[{(":
            depth += 1
        elif ch in "]})":
            depth = max(depth - 1, 0)
        elif depth == 0:
            if ch == ";":
                break
            out.append(ch)
    return "".join(out)


class Reference:
    def __init__(self, path=REFERENCE):
        with open(path, encoding="utf-8") as f:
            self.text = f.read()
        self.rows = {}           # method -> {"result": cell, "errors": cell or None, "edit": bool, "test": bool}
        self.state_keys = set()
        self.transport_keys = set()
        self._parse()

    def _parse(self):
        lines = self.text.splitlines()
        header, table = None, []
        for n, line in enumerate(lines):
            if line.startswith("| method |"):
                header, table = cells(line), []
                continue
            if header and line.startswith('| "'):
                row = dict(zip(header, cells(line)))
                name = row["method"]
                test_only = name.endswith("(test mode)")
                method = name.replace("(test mode)", "").strip().strip('"')
                edit = "extra keys" in header
                self.rows[method] = {"result": row.get("result", row.get("extra keys", "")),
                                     "errors": row.get("errors"), "edit": edit, "test": test_only,
                                     "line": line}
                table.append(method)
                continue
            if not line.startswith("|"):
                header = None if not line.startswith("|") else header
            if line.startswith("Errors:") and table:
                paragraph = [line]
                for more in lines[n + 1:]:
                    if not more.strip():
                        break
                    paragraph.append(more)
                for method in table:
                    if self.rows[method]["errors"] is None:
                        self.rows[method]["errors"] = " ".join(paragraph)
                table = []
        conventions = self.text.split("**Replies of edits.**", 1)[1].split("\n\n", 1)[0]
        listed = conventions.split("object:", 1)[1].split(")", 1)[0]
        self.state_keys = set(KEY.findall(listed.split("which holds", 1)[0]))
        transport = self.text.split("Every transport method answers the transport state:", 1)[1].split("\n\n", 1)[0]
        self.transport_keys = set(KEY.findall(top_level(transport.split(". Only", 1)[0])))

    def methods(self):
        return list(self.rows)

    def codes(self, method):
        errors = self.rows[method]["errors"] or ""
        return codes_in(errors)

    def code_row(self, code):
        """The error-code table's row of a code ("QNL-..."), with its meaning and quoted messages."""
        for line in self.text.split("### Error codes", 1)[1].split("###", 1)[0].splitlines():
            if line.startswith('| "%s"' % code):
                return line
        return ""

    def messages(self, method, code):
        """The messages the reference quotes for a method's errors, as patterns: its row, its
        table's errors text and the code's row of the error-code table; "<...>" stands for any text, a trailing
        "..." for any rest."""
        row = self.rows[method]
        texts = QUOTED.findall(row["line"] + " " + (row["errors"] or "") + " " + self.code_row(code))
        patterns = []
        for text in texts:
            if not text or text.startswith("QNL-") or re.fullmatch(r"[a-z]+\.[A-Za-z]+", text):
                continue
            pattern = re.escape(text)
            pattern = re.sub(r"<[^>]*>", ".+", pattern)
            pattern = pattern.replace(re.escape("..."), ".*")
            patterns.append(pattern)
        return patterns

    def result_keys(self, method, seen=()):
        row = self.rows[method]
        cell = row["result"]
        keys = set()
        if cell.startswith("only {"):
            return set(KEY.findall(top_level(cell[len("only {"):].rstrip("}"))))
        head = top_level(cell)
        if row["edit"] or re.match(r"^(state|the session state)\b", head):
            keys |= self.state_keys
        if head.startswith("transport state"):
            keys |= self.transport_keys
        other = re.match(r'^the "([a-z]+\.[A-Za-z]+)" object', head)
        if other and other.group(1) not in seen:
            keys |= self.result_keys(other.group(1), seen + (method,))
            head = head[other.end():]
        head = re.sub(r"^[a-z ]+:", "", head)   # "report: ...", "the database: ..."
        keys |= set(KEY.findall(head))
        return keys
