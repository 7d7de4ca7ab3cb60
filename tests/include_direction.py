"""Every file under src/, bench/ and fuzz/ includes only what the table in
src/README.md lets its folder include: its own folder and the entries of the
"May include" column (a folder ending in /, or one header). Fails naming the
file and the include.

    include_direction.py SOURCE_DIR
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = {".c", ".cpp", ".h", ".hpp"}


def read_table(readme):
    """The folder -> allowed includes table of src/README.md."""
    rows = [line for line in readme.read_text().splitlines() if line.startswith("|")]
    header = [cell.strip() for cell in rows[0].strip("|").split("|")]
    folder_column, allowed_column = header.index("Folder"), header.index("May include")
    table = {}
    for row in rows[2:]:
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        folder = cells[folder_column].strip("`")
        table[folder] = re.findall(r"`([^`]+)`", cells[allowed_column])
    return table


def folder_of(path, root, table):
    """The table's row for a file: the longest folder that holds it."""
    relative = path.relative_to(root).as_posix()
    candidates = [f for f in table if relative.startswith(f if f.startswith(("bench/", "fuzz/")) else "src/" + f)]
    return max(candidates, key=len) if candidates else None


def main(root):
    root = pathlib.Path(root)
    table = read_table(root / "src" / "README.md")
    problems = []
    checked = 0
    for top in ("src", "bench", "fuzz"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            folder = folder_of(path, root, table)
            if folder is None:
                problems.append(f"{path.relative_to(root)}: its folder is not in the table of src/README.md")
                continue
            checked += 1
            allowed = table[folder]
            for include in INCLUDE.findall(path.read_text(errors="replace")):
                if (path.parent / include).is_file() and "/" not in include:
                    continue  # beside it, in its own folder
                if include.startswith(folder) and not folder.startswith(("bench/", "fuzz/")):
                    continue  # its own folder, named from src/
                if include in allowed or any(entry.endswith("/") and include.startswith(entry) for entry in allowed):
                    continue
                problems.append(f'{path.relative_to(root)}: #include "{include}" (the folder {folder} may include '
                                f'{", ".join(allowed) or "nothing outside itself"})')
    for problem in problems:
        print(problem)
    if checked == 0:
        print("no source files found")
        return 1
    print(f"{checked} files checked, {len(problems)} includes against the table")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
