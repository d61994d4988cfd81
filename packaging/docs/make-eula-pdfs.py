#!/usr/bin/env python3
"""Writes EULA_<language>.pdf from EULA_<language>.txt beside this script: one A4 page of plain text in
Helvetica, the form the program's "License agreement" link opens. Standard library only; the output has
no time stamps, so the same text always gives the same file.

    packaging/docs/make-eula-pdfs.py
"""
from pathlib import Path

PAGE_WIDTH, PAGE_HEIGHT = 595, 842  # A4 in points
MARGIN, FONT_SIZE, LEADING = 56, 10, 14


def pdf_string(line: str) -> str:
    """A PDF text string in WinAnsiEncoding (cp1252), so German umlauts show."""
    out = []
    for byte in line.encode("cp1252"):
        char = chr(byte)
        if char in "()\\":
            out.append("\\" + char)
        elif 32 <= byte < 127:
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return "(" + "".join(out) + ")"


def page_content(lines: list[str]) -> bytes:
    ops = ["BT", f"/F1 {FONT_SIZE} Tf", f"{LEADING} TL", f"{MARGIN} {PAGE_HEIGHT - MARGIN} Td"]
    for index, line in enumerate(lines):
        if index == 0:
            ops.append(f"/F2 {FONT_SIZE + 3} Tf {pdf_string(line)} Tj T* /F1 {FONT_SIZE} Tf")
        else:
            ops.append(f"{pdf_string(line)} Tj T*")
    ops.append("ET")
    return "\n".join(ops).encode("latin-1")


def write_pdf(text: str, target: Path) -> None:
    lines = text.rstrip("\n").split("\n")
    content = page_content(lines)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {PAGE_WIDTH} {PAGE_HEIGHT}] "
        f"/Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> /Contents 4 0 R >>".encode(),
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    target.write_bytes(bytes(out))


def main() -> None:
    folder = Path(__file__).resolve().parent
    for source in sorted(folder.glob("EULA_*.txt")):
        write_pdf(source.read_text(encoding="utf-8"), source.with_suffix(".pdf"))
        print(f"wrote {source.with_suffix('.pdf').name}")


if __name__ == "__main__":
    main()
