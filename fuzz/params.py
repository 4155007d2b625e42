"""Parameter names of the module functions, read from their binding signatures
in src/ (the functions carry no signature of their own), so that a mutation
can name the argument it changed and leave work-size parameters alone."""
import os
import re

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")


def _sources():
    for folder, _, files in os.walk(SRC):
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp")):
                with open(os.path.join(folder, name)) as f:
                    yield f.read()


def parameter_names():
    """function name -> parameter names (the longest signature of that name)."""
    texts = [re.sub(r"//[^\n]*", "", t) for t in _sources()]
    macros = {}
    for text in texts:
        for m in re.finditer(r"#define\s+(\w+)((?:[^\n]*\\\n)*[^\n]*)", text):
            macros[m.group(1)] = m.group(2).replace("\\\n", " ")
    names = {}
    for text in texts:
        for m in re.finditer(r"make_signature\(", text):
            depth, k = 1, m.end()
            while depth and k < len(text):
                depth += {"(": 1, ")": -1}.get(text[k], 0)
                k += 1
            body = text[m.end():k - 1]
            body = re.sub(r"\b[A-Z][A-Z0-9_]+\b", lambda w: macros.get(w.group(0), w.group(0)), body)
            literals = re.findall(r'"([^"]*)"', body)
            if len(literals) >= 1 and len(literals) > len(names.get(literals[0], ())):
                names[literals[0]] = literals[1:]
    return names
