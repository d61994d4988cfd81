#!/usr/bin/python3
"""Checks what a screen reader learns of a list in one of the program's dialogs: starts the screenshot
tool with the dialog held open (its accessibility bridge on), finds the tool's application in the
at-spi tree and in it the named table, and compares the table's rows with the texts expected in its
first column. Prints what it found: role, name, column headings and each row's cells. Needs a display
and a session bus with the accessibility bus (tests/CMakeLists.txt runs it under run-with-display.sh
and dbus-run-session).
    accessible_tree.py TOOL STATE NAME ROW...
"""
import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TABLE_ROLES = (Atspi.Role.TABLE, Atspi.Role.TREE_TABLE)


def find_application(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except gi.repository.GLib.Error:
                pass
        time.sleep(0.2)
    return None


def walk(node, depth=0):
    yield node
    if depth > 40:
        return
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield from walk(child, depth + 1)


def describe(table):
    """The table's column headings and rows, as at-spi gives them to a screen reader."""
    columns = table.get_n_columns()
    headings = []
    for column in range(columns):
        header = table.get_column_header(column)
        headings.append(header.get_name() if header is not None else table.get_column_description(column))
    rows = []
    for row in range(table.get_n_rows()):
        cells = []
        for column in range(columns):
            cell = table.get_accessible_at(row, column)
            cells.append(cell.get_name() if cell is not None else None)
        rows.append(cells)
    return headings, rows


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    tool, state, name, expected_rows = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    environment = dict(os.environ)
    environment.pop("NO_AT_BRIDGE", None)  # the bridge that puts the windows into the at-spi tree
    environment["GTK_MODULES"] = ""
    process = subprocess.Popen([tool, state, "en", "--hold"], stdout=subprocess.PIPE, env=environment, text=True)
    try:
        if process.stdout.readline().strip() != "shown":
            print("the tool did not show its dialog", file=sys.stderr)
            return 1
        app = find_application(process.pid, 20)
        if app is None:
            print("the tool is not in the at-spi tree", file=sys.stderr)
            return 1
        found = []
        deadline = time.monotonic() + 10
        while not found and time.monotonic() < deadline:
            found = [node for node in walk(app) if node.get_role() in TABLE_ROLES]
            if not found:
                time.sleep(0.2)
        for table in found:
            headings, rows = describe(table)
            print(f"{table.get_role_name()} named {table.get_name()!r}")
            print(f"  columns: {headings}")
            for cells in rows:
                print(f"  row: {cells}")
        named = [table for table in found if table.get_name() == name]
        if len(named) != 1:
            print(f"expected one table named {name!r}, found {len(named)}", file=sys.stderr)
            return 1
        headings, rows = describe(named[0])
        first_column = [cells[0] for cells in rows]
        if first_column != expected_rows:
            print(f"expected rows {expected_rows}, found {first_column}", file=sys.stderr)
            return 1
        if any(not heading for heading in headings):
            print(f"a column has no heading: {headings}", file=sys.stderr)
            return 1
        return 0
    finally:
        process.terminate()
        process.wait(10)


if __name__ == "__main__":
    sys.exit(main())
