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
CODE_OR_QUOTED = re.compile(r'"([^"]*)"|\b(BRIDGE|AUDIO|SESSION|FILE|PLUGIN)-(\d{4})\b')


def cells(line):
    # An empty cell is "| |": each bar is split on with the blank after it left in place.
    return [c.strip() for c in re.split(r"\s\|(?=\s)", line.strip().strip("|"))]


def codes_in(text):
    return {"QNL-%s-%s" % m for m in CODE.findall(text)}


def message_pattern(text):
    """A quoted message as a pattern: "<...>" stands for any text, a trailing "..." or ": " for any rest."""
    pattern = re.sub(r"<[^>]*>", ".*", re.escape(text).replace(r"\<", "<").replace(r"\>", ">"))
    if text.startswith("..."):
        pattern = ".*" + pattern[len(re.escape("...")):]
    if text.endswith("..."):
        pattern = pattern[:-len(re.escape("..."))] + ".*"
    elif text.endswith(": ") or text.endswith(" "):
        pattern += ".*"
    return pattern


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
                self.rows[method] = {"result": row.get("result", row.get("extra keys", "")), "label": row.get("label"),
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
            pattern = re.sub(r"<[^>]*>", ".*", pattern)
            pattern = pattern.replace(re.escape("..."), ".*")
            patterns.append(pattern)
        return patterns

    def row_text(self, method):
        """A method's row, and its table's "Errors:" paragraph when the row has no errors cell."""
        row = self.rows[method]
        errors = row["errors"] or ""
        return row["line"] if errors in row["line"] else row["line"] + " " + errors

    def code_segments(self, method):
        """code -> the texts that follow that code in the method's row up to the next code (in the
        same cell), or in its table's "Errors:" paragraph; a quoted "QNL-..." is a code."""
        row = self.rows[method]
        texts = cells(row["line"])
        if row["errors"] and row["errors"] not in row["line"]:
            texts.append(row["errors"])
        out = {}
        for text in texts:
            found = [(m.start(), m.end(), m.group(1) or "QNL-%s-%s" % m.group(2, 3))
                     for m in CODE_OR_QUOTED.finditer(text) if m.group(1) is None or m.group(1).startswith("QNL-")]
            for n, (_, end, code) in enumerate(found):
                stop = found[n + 1][0] if n + 1 < len(found) else len(text)
                out.setdefault(code, []).append(text[end:stop])
        return out

    def code_messages(self, method):
        """code -> the messages the method's row quotes after that code (see "code_segments"), as
        patterns (see "message_pattern"); a quoted text of fewer than three words is no message."""
        return {code: [message_pattern(q) for text in texts for q in QUOTED.findall(text) if len(q.split()) >= 3]
                for code, texts in self.code_segments(method).items()}

    def labels(self, method):
        """The undo labels a method's row gives: its label cell's quoted texts, or those after
        "undo" in its row; None when the row gives none."""
        row = self.rows[method]
        if row.get("label") is not None:
            return QUOTED.findall(row["label"]) or None
        found = re.findall(r'[Uu]ndo ((?:"[^"]*"(?: / | or )?)+)', row["line"])
        return [q for group in found for q in QUOTED.findall(group)] or None

    def nested(self, text, key):
        """The text of the bracketed group ([...], {...} or (...)) that follows `key` in text, or None."""
        for match in re.finditer(r"`%s`\s*" % re.escape(key), text):
            rest = text[match.end():]
            if not rest or rest[0] not in "[{(":
                continue
            depth = 0
            for n, ch in enumerate(rest):
                if ch in "[{(":
                    depth += 1
                elif ch in "]})":
                    depth -= 1
                    if depth == 0:
                        return rest[:n + 1]
            return rest
        return None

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
