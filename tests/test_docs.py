"""The documents a user reads first: the Python blocks of the README (its
quick start) and of docs/api.md run as they stand, and docs/api.md agrees
with the function catalogue (headings, signatures, parameter kinds), with
the stubs (the ValueError texts, in order) and with the module (every text
it lists is in the shared object). Run from a copy of tests/ alone (the
wheel checks), where the documents are not, these skip."""

import ast
import re
from pathlib import Path

import pytest

import fernquartz
import catalogue

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
API = ROOT / "docs" / "api.md"
STUBS = ROOT / "stubs" / "fernquartz-stubs" / "__init__.pyi"

needs_tree = pytest.mark.skipif(
    not (README.exists() and API.exists() and STUBS.exists()),
    reason="needs the source tree (README.md, docs/api.md, stubs/)",
)


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.M | re.S)


# ------------------------------------------------------ blocks that run ---


@needs_tree
@pytest.mark.parametrize("doc", [README, API], ids=lambda p: p.name)
def test_python_blocks_run_as_they_stand(doc, capsys):
    blocks = python_blocks(doc.read_text(encoding="utf-8"))
    assert blocks, f"{doc.name} has no python block"
    namespace = {"__name__": "__doc_example__"}
    for i, block in enumerate(blocks):
        exec(compile(block, f"{doc.name} python block {i + 1}", "exec"), namespace)
    assert capsys.readouterr().out.strip(), "the examples print what they found"


@needs_tree
def test_quick_start_goes_both_ways_in_every_family():
    # The quick start checks its results in both directions: a CTR example
    # that only encrypts, say, shows nothing a reader can trust.
    tree = ast.parse("\n".join(python_blocks(README.read_text(encoding="utf-8"))))
    called = {n.func.attr for n in ast.walk(tree)
              if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute)
              and isinstance(n.func.value, ast.Name) and n.func.value.id == "fernquartz"}
    for pair in (("ige256_encrypt", "ige256_decrypt"), ("pack_message", "unpack_message"),
                 ("ctr256_encrypt", "ctr256_decrypt")):
        assert set(pair) <= called, pair
    # The results are checked, not only printed: the decrypting calls, and a
    # one-piece CTR call against the resumed pieces, sit inside asserts.
    checked = {n.func.attr for a in ast.walk(tree) if isinstance(a, ast.Assert) for n in ast.walk(a)
               if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute)}
    assert {"ige256_decrypt", "ctr256_decrypt", "ctr256_encrypt"} <= checked, checked


# ------------------------------------------- docs/api.md against the rest ---

HEADING_SIGNATURE = re.compile(r"`(\w+)(\([^`]*\))`")
VALUE_ERROR = re.compile(r"`ValueError`\s+`([^`]+)`|^\d+\. `([^`]+)`", re.M)


def api_sections(text):
    """{function: (signature, section text)} from the ### headings; a heading
    may name two twins, which share the section. Repeated names are kept in
    a list of duplicates."""
    sections, duplicates = {}, []
    parts = re.split(r"^(###? .*)$", text, flags=re.M)
    for heading, body in zip(parts[1::2], parts[2::2]):
        if not heading.startswith("### "):
            continue
        for name, signature in HEADING_SIGNATURE.findall(heading):
            if name in sections:
                duplicates.append(name)
            sections[name] = (signature, body)
    return sections, duplicates


def parameter_table(body):
    """[(name, kind cell)] of the first table whose head is | parameter | kind |."""
    lines = body.splitlines()
    for i, line in enumerate(lines):
        if re.match(r"^\| parameter \| kind \|", line):
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                cells = [c.strip() for c in row.strip("|").split("|")]
                rows.append((cells[0].strip("`"), cells[1]))
            return rows
    return None


def listed_value_errors(body):
    return [a or b for a, b in VALUE_ERROR.findall(body)]


def stub_value_errors():
    """{function: [ValueError texts]} from the stubs' "Raises ValueError" lines."""
    out = {}
    for node in ast.parse(STUBS.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.FunctionDef):
            doc = " ".join((ast.get_docstring(node) or "").split())
            m = re.search(r"Raises ValueError (.*?)(?:;|$)", doc)
            out[node.name] = re.findall(r'"([^"]+)"', m.group(1)) if m else []
    return out


def api_problems(text, value_errors, module_bytes):
    """What in the text of docs/api.md disagrees with the catalogue, the
    stubs' ValueError texts and the module's shared object."""
    problems = []
    sections, duplicates = api_sections(text)
    problems += [f"{name}: more than one heading" for name in duplicates]
    problems += [f"{name}: no heading" for name in catalogue.NAMES if name not in sections]
    problems += [f"{name}: heading for no such function" for name in sections if name not in catalogue.TABLE]
    for name, (signature, body) in sections.items():
        if name not in catalogue.TABLE:
            continue
        want = catalogue.text_signature(name)
        if signature != want:
            problems.append(f"{name}: heading signature {signature}, the function's is {want}")
        table = parameter_table(body)
        params = [(p, kind) for p, kind in catalogue.TABLE[name][0]]
        if table is None:
            problems.append(f"{name}: no parameter table")
        elif [p for p, _ in table] != [p for p, _ in params]:
            problems.append(f"{name}: parameter table names {[p for p, _ in table]}, "
                            f"the function's are {[p for p, _ in params]}")
        else:
            for (p, cell), (_, kind) in zip(table, params):
                if cell.split(",")[0].split(" (")[0] != kind:
                    problems.append(f"{name}: parameter {p} is of kind {kind}, the table says {cell!r}")
        listed = listed_value_errors(body)
        if listed != value_errors.get(name):
            problems.append(f"{name}: ValueError texts {listed}, the stub's are {value_errors.get(name)}")
        problems += [f"{name}: ValueError text {t!r} is not in the module" for t in listed
                     if t.encode() not in module_bytes]
    return problems


@pytest.fixture(scope="module")
def module_bytes():
    return Path(fernquartz.__file__).read_bytes()


@needs_tree
def test_api_reference_agrees_with_catalogue_stubs_and_module(module_bytes):
    assert api_problems(API.read_text(encoding="utf-8"), stub_value_errors(), module_bytes) == []


@needs_tree
def test_stubs_list_the_same_functions_as_the_catalogue():
    assert sorted(stub_value_errors()) == sorted(catalogue.NAMES)


# Faults planted in docs/api.md, each with the problem the check must report.
PLANTED = [
    ("a renamed parameter in a heading",
     ("`kdf(auth_key, msg_key, outgoing)`", "`kdf(auth_key, msg_key, direction)`"),
     "kdf: heading signature (auth_key, msg_key, direction), the function's is (auth_key, msg_key, outgoing)"),
    ("a lost default",
     ("auth_key_id, incoming=True)`", "auth_key_id, incoming)`"),
     "unpack_message: heading signature"),
    ("a twin left out of its heading",
     (" and `ctr256_decrypt_inplace(data, key, iv, state)`", ""),
     "ctr256_decrypt_inplace: no heading"),
    ("a heading for a function the module does not have",
     ("### `kdf(", "### `kdf2(auth_key)`\n\n### `kdf("),
     "kdf2: heading for no such function"),
    ("a parameter of the wrong kind",
     ("| `sizes` | bytearray (read only) |", "| `sizes` | bytes |"),
     "ctr256_encrypt_batch: parameter sizes is of kind bytearray, the table says 'bytes'"),
    ("two parameters swapped in a table",
     ("| `key` | bytes | 32 |\n| `iv` | bytes | 32 |", "| `iv` | bytes | 32 |\n| `key` | bytes | 32 |"),
     "ige256_encrypt: parameter table names ['data', 'iv', 'key']"),
    ("two checks listed in the wrong order",
     ("`ivs must be 16*n bytes`; `ValueError` `sizes must be 4*n bytes`",
      "`sizes must be 4*n bytes`; `ValueError` `ivs must be 16*n bytes`"),
     "ctr256_encrypt_batch: ValueError texts"),
    ("a misspelt error text",
     ("3. `packed data too short`", "3. `packed data is too short`"),
     "unpack_message: ValueError text 'packed data is too short' is not in the module"),
]


@needs_tree
@pytest.mark.parametrize("case,edit,problem", PLANTED, ids=[p[0] for p in PLANTED])
def test_planted_faults_in_the_api_reference_are_reported(case, edit, problem, module_bytes):
    text = API.read_text(encoding="utf-8")
    assert text.count(edit[0]) == 1, "the fixture no longer matches docs/api.md"
    problems = api_problems(text.replace(edit[0], edit[1]), stub_value_errors(), module_bytes)
    assert any(p.startswith(problem) for p in problems), problems
