"""The installer's edits written plainly in Python, as a reference for the
extension module's output (printed lines and rewritten bytes).

These write the page directly; the extension goes through a temporary file,
which changes nothing that a successful edit or a read failure shows."""


def _read(file_path):
    with open(file_path, "r") as file:
        return file.readlines()


def _write(file_path, new_lines):
    with open(file_path, "w") as file:
        for line in new_lines:
            file.write(line)


def add_code_after_line(file_path, code_to_add, target_line):
    try:
        lines = _read(file_path)
        new_lines = []
        found = False
        for line in lines:
            new_lines.append(line)
            if not found and target_line in line:
                if line.endswith("\n"):
                    new_lines[-1] = line.rstrip("\n")
                new_lines.append(code_to_add)
                found = True
        if not found:
            print(f"Target line '{target_line}' not found in file. Code not added.")
            return
        _write(file_path, new_lines)
    except Exception as e:
        print(f"An error occurred: {e}")


def _add_after_following(file_path, code_to_add, target_line, follow):
    try:
        lines = _read(file_path)
        new_lines = []
        found = False
        i = 0
        while i < len(lines):
            new_lines.append(lines[i])
            if not found and target_line in lines[i]:
                if i + follow < len(lines):
                    new_lines.extend(lines[i + 1 : i + 1 + follow])
                    i += follow
                new_lines.append(code_to_add)
                found = True
            i += 1
        if not found:
            print(f"Target line '{target_line}' not found in file. Code not added.")
            return
        _write(file_path, new_lines)
    except Exception as e:
        print(f"An error occurred: {e}")


def add_code_after_two_lines(file_path, code_to_add, target_line):
    _add_after_following(file_path, code_to_add, target_line, 1)


def add_code_after_three_lines(file_path, code_to_add, target_line):
    _add_after_following(file_path, code_to_add, target_line, 3)


def _delete_blocks(file_path, start_markers, opening, closing):
    lines = _read(file_path)
    new_lines = []
    in_block = False
    depth = 0
    for line in lines:
        for marker in start_markers:
            if marker in line:
                in_block = True
                depth = 0
                break
        if in_block:
            depth += line.count(opening) - line.count(closing)
            if depth <= 0:
                in_block = False
        else:
            new_lines.append(line)
    _write(file_path, new_lines)


def delete_blocks_from_html_file(file_path, start_markers):
    _delete_blocks(file_path, start_markers, "<div", "</div>")


def delete_blocks_from_js_file(file_path, start_markers):
    _delete_blocks(file_path, start_markers, "{", "}")
