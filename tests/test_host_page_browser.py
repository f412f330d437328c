"""The host's page in a real browser, before and after importing the installer.

Headless Chromium (Debian's chromium and chromedriver) loads a copy of a
sample host page from a file: URL; its DOM, serialised by the page's own
script engine, is compared before the installation, after it, after a second
import and after the option is taken out again with the module's removal (the
way the README gives). A page is the same page when its DOM is: the bytes may
differ (the installer writes the platform's line ends), what the browser
builds from them may not.
"""
import os
import shutil

import pytest

from tests.support.installer_fixture import CORVANE_OPTION, MODULE, run_python

import corvane_workbench

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = {
    "workbench-sample": corvane_workbench.SAMPLE_PAGE,
    "host-sample": os.path.join(HERE, "host_pages", "index.html"),
}

if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
    pytest.skip(f"needs Debian's chromium and chromium-driver ({CHROMIUM}, {CHROMEDRIVER})",
                allow_module_level=True)
webdriver = pytest.importorskip("selenium.webdriver",
                                reason="needs selenium (pip install selenium)")

# The whole document as nested lists: element name, attributes (sorted), the
# live state of form controls, children; text and comments as they were parsed.
SERIALISE = """
function node(n) {
  if (n.nodeType === Node.TEXT_NODE) return ["#text", n.data];
  if (n.nodeType === Node.COMMENT_NODE) return ["#comment", n.data];
  if (n.nodeType !== Node.ELEMENT_NODE) return ["#node", n.nodeType];
  const attrs = Array.from(n.attributes, a => [a.name, a.value]).sort();
  const state = {};
  if ("value" in n && n.tagName !== "BUTTON") state.value = n.value;
  if ("checked" in n) state.checked = n.checked;
  if ("selected" in n) state.selected = n.selected;
  if ("selectedIndex" in n) state.selectedIndex = n.selectedIndex;
  const kids = n.tagName === "TEMPLATE" ? n.content.childNodes : n.childNodes;
  return [n.tagName.toLowerCase(), attrs, state, Array.from(kids, node)];
}
const d = document.doctype;
return {doctype: d ? [d.name, d.publicId, d.systemId] : null,
        title: document.title, root: node(document.documentElement)};
"""

STRATEGY_OPTIONS = """
const s = document.getElementById("strategy");
return Array.from(s.options, o => [o.value, o.text, o.parentElement.id, o.disabled]);
"""

INSTALL = "import sys\nsys._MEIPASS = sys.argv[1]\nimport {module}\n"
# The README's way: import the module in the page's folder and remove the line.
REMOVE = (INSTALL + "import {module} as a\n"
          "a.delete_blocks_from_html_file(a.file_path_html, [{option!r}])\n")


@pytest.fixture(scope="module")
def browser():
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--allow-file-access-from-files"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        yield driver
    finally:
        driver.quit()


def dom(browser, path):
    browser.get("file://" + os.path.abspath(path))
    assert browser.execute_script("return document.readyState") == "complete"
    return browser.execute_script(SERIALISE), browser.execute_script(STRATEGY_OPTIONS)


def run_module(code, folder, tmp_path):
    src = code.format(module=MODULE, option=CORVANE_OPTION)
    proc = run_python(f"import sys; sys.argv[1:] = [{str(folder)!r}]\n" + src, cwd=tmp_path)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


def find(tree, element_id):
    """The element with this id in a serialised tree (and its parent's children)."""
    if tree[0].startswith("#"):
        return None
    if ["id", element_id] in tree[1]:
        return tree
    for child in tree[3]:
        hit = find(child, element_id)
        if hit is not None:
            return hit
    return None


def without_option(tree, element_id, value):
    """A copy of the tree with the option `value` of select `element_id` and the
    select's blank text taken out (blanks between options are not rendered;
    everything else, blanks included, stays)."""
    if tree[0].startswith("#"):
        return tree
    name, attrs, state, kids = tree
    if ["id", element_id] in attrs:
        kept = [k for k in kids
                if not (k[0] == "#text" and not k[1].strip())
                and not (k[0] == "option" and ["value", value] in k[1])]
        state = dict(state)
        state.pop("selectedIndex", None)   # indices after the option move by one
        return [name, attrs, state, kept]
    return [name, attrs, state, [without_option(k, element_id, value) for k in kids]]


def lines(doc):
    """A serialised document as one line per node with its path, so that a
    difference shows as the lines that differ."""
    out = [f"doctype {doc['doctype']!r}", f"title {doc['title']!r}"]

    def walk(tree, path):
        if tree[0].startswith("#"):
            out.append(f"{path} {tree[0]} {tree[1]!r}")
            return
        name, attrs, state, kids = tree
        ident = next((v for k, v in attrs if k == "id"), None)
        here = f"{path}/{name}" + (f"#{ident}" if ident else "")
        out.append(f"{here} {attrs!r} {sorted(state.items())!r}")
        for i, kid in enumerate(kids):
            walk(kid, f"{here}[{i}]")

    walk(doc["root"], "")
    return out


@pytest.fixture(params=sorted(PAGES))
def page_name(request):
    return request.param


@pytest.mark.parametrize("ending", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_the_installed_page_lists_corvane_once_after_ambervale_and_nothing_else_changes(
        browser, tmp_path, page_name, ending):
    folder = tmp_path / "bundle"
    folder.mkdir()
    page = folder / "index.html"
    with open(PAGES[page_name], encoding="utf-8") as fh:
        text = fh.read()
    assert "\r" not in text
    original = text.replace("\n", ending).encode("utf-8")
    page.write_bytes(original)
    before, options_before = dom(browser, page)
    values_before = [o[0] for o in options_before]
    assert "Ambervale" in values_before and "Corvane" not in values_before

    run_module(INSTALL, folder, tmp_path)
    assert page.read_bytes() != original
    after, options_after = dom(browser, page)
    values_after = [o[0] for o in options_after]
    # Exactly once, directly after Ambervale, an option of the strategy list itself.
    k = values_before.index("Ambervale")
    assert values_after == values_before[:k + 1] + ["Corvane"] + values_before[k + 1:]
    assert options_after[k + 1] == ["Corvane", "Corvane", "strategy", False]
    # The rest of the page, every element, attribute, text and control state.
    assert lines({**after, "root": without_option(after["root"], "strategy", "Corvane")}) == \
        lines({**before, "root": without_option(before["root"], "strategy", "Corvane")})
    strategy_before = find(before["root"], "strategy")
    strategy_after = find(after["root"], "strategy")
    # The selected strategy stays the one selected before.
    assert (strategy_after[2]["value"] == strategy_before[2]["value"])

    # Choosing it works like any other entry.
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    select = Select(browser.find_element(By.ID, "strategy"))
    select.select_by_value("Corvane")
    assert select.first_selected_option.text == "Corvane"

    # A second import (the host's next start) adds nothing, not even a rewrite.
    installed = page.read_bytes()
    run_module(INSTALL, folder, tmp_path)
    assert page.read_bytes() == installed
    again, options_again = dom(browser, page)
    assert (again, options_again) == (after, options_after)

    # Taken out again: the page the browser builds is the original one.
    run_module(REMOVE, folder, tmp_path)
    removed, options_removed = dom(browser, page)
    assert options_removed == options_before
    assert lines(removed) == lines(before)
    assert sorted(os.listdir(folder)) == ["index.html"]


def test_a_page_without_the_ambervale_line_is_left_as_it_was(browser, tmp_path):
    # The target is the Ambervale line with its one trailing blank; without the
    # blank the import says so and the page stays byte for byte.
    folder = tmp_path / "bundle"
    folder.mkdir()
    page = folder / "index.html"
    shutil.copyfile(PAGES["host-sample"], page)
    text = page.read_text(encoding="utf-8").replace("Ambervale</option> \n",
                                                    "Ambervale</option>\n")
    page.write_text(text, encoding="utf-8")
    original = page.read_bytes()
    before = dom(browser, page)
    proc = run_python(f"import sys\nsys._MEIPASS = {str(folder)!r}\nimport {MODULE}\n",
                      cwd=tmp_path)
    assert proc.returncode == 0 and "not found in file. Code not added." in proc.stdout
    assert page.read_bytes() == original
    assert dom(browser, page) == before
