"""Every line the module can write is in docs/diagnostics.md: each printf
format (or plain line) of the module's sources, as the source spells it,
stands in that page in backticks, without its final line feed.

A diagnostic is a string literal that begins with "CA7 : ", or any literal
handed to printf or puts; adjacent literals are one string, as in C++.

    python3 tests/docs/diagnostics_documented.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"(?:\s*"(?:\\.|[^"\\\n])*")*'
                   r"|'(?:\\.|[^'\\\n])*'|[A-Za-z_][A-Za-z0-9_:]*|\S", re.S)
LITERAL = re.compile(r'"((?:\\.|[^"\\\n])*)"')
PRINTING = {"printf", "std::printf", "puts", "std::puts"}


def diagnostics(text):
    tokens = [t for t in TOKEN.findall(text) if not t.startswith(("//", "/*"))]
    for i, token in enumerate(tokens):
        if not token.startswith('"'):
            continue
        value = "".join(LITERAL.findall(token))
        printed = i >= 2 and tokens[i - 1] == "(" and tokens[i - 2] in PRINTING
        if printed or value.startswith("CA7 : "):
            yield value.removesuffix("\\n")


def main():
    page = (ROOT / "docs" / "diagnostics.md").read_text(encoding="utf-8")
    sources = sorted(p for p in (ROOT / "src").rglob("*") if p.suffix in {".cpp", ".h"})
    found = {(line, p.relative_to(ROOT)) for p in sources
             for line in diagnostics(p.read_text(encoding="utf-8"))}
    missing = sorted((line, str(path)) for line, path in found if f"`{line}`" not in page)
    for line, path in missing:
        print(f"{path}: `{line}` is not in docs/diagnostics.md: add it there, in backticks, "
              "with what it means and what to do")
    print(f"{len({line for line, _ in found})} diagnostic lines in src/, "
          f"{len(missing)} missing from docs/diagnostics.md")
    return 1 if missing or not found else 0


if __name__ == "__main__":
    sys.exit(main())
