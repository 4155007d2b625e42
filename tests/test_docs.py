"""The README and the pages under docs/ as a reader follows them: every
relative link reaches a file and, with an anchor, a heading of it; no
paragraph runs past about a screenful of lines."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LONGEST_PARAGRAPH = 15

FENCE = re.compile(r"^\s*(```|~~~)")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
CODE_SPAN = re.compile(r"`+[^`]*`+")


def prose(text):
    """(line number, line) of each line outside fenced code blocks."""
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if not inside:
            yield number, line


def anchors(path):
    """The anchors a renderer gives the page's headings: lower case, spaces
    as hyphens, other punctuation dropped, a repeated one numbered."""
    seen, out = {}, set()
    for _, line in prose(path.read_text()):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            slug = re.sub(r"[^\w\- ]", "", heading[1].lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            out.add(slug if n == 0 else f"{slug}-{n}")
    return out


def links(path):
    """(line number, target) of each relative link on the page."""
    for number, line in prose(path.read_text()):
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if not re.match(r"^[a-z][a-z0-9+.-]*:", target):    # no scheme: http:, mailto:
                yield number, target


def paragraphs(text):
    """(first line number, lines) of each block of non-blank lines outside
    code blocks and tables; a heading ends one."""
    block, start = [], None
    for number, line in prose(text):
        if not line.strip() or line.lstrip().startswith(("|", "#")):
            if block:
                yield start, block
            block = []
            continue
        if not block:
            start = number
        block.append(line)
    if block:
        yield start, block


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_resolves(page):
    broken = []
    for number, target in links(page):
        file, _, anchor = target.partition("#")
        where = (page.parent / file).resolve() if file else page
        if not where.exists():
            broken.append(f"{page.name}:{number}: {target} (no such file)")
        elif anchor and where.suffix == ".md" and anchor not in anchors(where):
            broken.append(f"{page.name}:{number}: {target} (no such heading)")
    assert broken == []


def test_every_page_under_docs_is_linked_from_the_readme():
    linked = {(ROOT / t.partition("#")[0]).resolve() for _, t in links(ROOT / "README.md")}
    assert [p.name for p in PAGES[1:] if p.resolve() not in linked] == []


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_no_paragraph_is_longer_than_a_screenful(page):
    long = [f"{page.name}:{start}: {len(lines)} lines" for start, lines in paragraphs(page.read_text())
            if len(lines) > LONGEST_PARAGRAPH]
    assert long == []


# The checks themselves, on a page made to break each rule once.
def test_the_checks_find_a_broken_link_a_missing_heading_and_a_long_paragraph(tmp_path):
    (tmp_path / "other.md").write_text("# Other page\n\n## A section, with `code`\n")
    page = tmp_path / "page.md"
    page.write_text("# Page\n\n[fine](other.md#a-section-with-code) [gone](missing.md) "
                    "[no heading](other.md#nowhere) [web](https://example.org) `[code](x.md)`\n\n"
                    "```\n[in a block](absent.md)\n```\n\n" + "line\n" * 16 + "\n| a | table |\n" * 20)
    assert [t for _, t in links(page)] == ["other.md#a-section-with-code", "missing.md", "other.md#nowhere"]
    assert anchors(tmp_path / "other.md") == {"other-page", "a-section-with-code"}
    assert [len(lines) for _, lines in paragraphs(page.read_text())] == [1, 16]
