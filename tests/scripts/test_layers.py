"""The dependency order of the tree, lowest first: the device library
(src/common, then src/cpp), the diagnostic log (src/log), src/firmware,
src/store and src/server, src/recovery, src/updater, and src/app on top.

No file includes a header of a layer above its own, no two folders depend on
each other, tools never reach the front end, and the CMake layer libraries
link in the same order. Run directly, it lists every violation in the tree."""

import os
import re
import shutil
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.environ.get("WF_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))

# Folders of src/ and their place in the order; one rank may hold several
# folders, which may include each other's headers as long as no two of them
# depend on each other.
RANKS = {"common": 0, "cpp": 1, "log": 2, "firmware": 3, "store": 3, "server": 3, "recovery": 4, "updater": 5,
         "app": 6}
# Programs under tools/ use the library and the updater's layers, never the front end.
TOOLS_RANK = RANKS["updater"]

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")


def _includes(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def _resolve(root, including, name):
    """The project file an include names (beside the including file first,
    then under src/), or None for a system header."""
    for base in (os.path.dirname(including), os.path.join(root, "src")):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def _place(root, path):
    """("src", folder) or ("tools", program) for a file of the project."""
    parts = os.path.relpath(path, root).split(os.sep)
    if len(parts) >= 3 and parts[0] in ("src", "tools"):
        return parts[0], parts[1]
    return (parts[0], None) if len(parts) > 1 else (None, None)


def _sources(root, top):
    for folder, _, files in sorted(os.walk(os.path.join(root, top))):
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def _cycles(edges):
    """Folders that depend on each other, as "a -> b -> a" texts."""
    found = []
    for start in sorted(edges):
        stack = [(start, [start])]
        while stack:
            node, path = stack.pop()
            for target in sorted(edges.get(node, ())):
                if target == start:
                    found.append(" -> ".join(path + [start]))
                elif target not in path and target > start:
                    stack.append((target, path + [target]))
    return found


def include_violations(root):
    problems = []
    edges = {}
    for top in ("src", "tools"):
        for path in _sources(root, top):
            kind, owner = _place(root, path)
            where = os.path.relpath(path, root)
            if kind == "src" and owner not in RANKS:
                problems.append(f"{where}: src/{owner} has no place in the dependency order")
                continue
            rank = RANKS[owner] if kind == "src" else TOOLS_RANK
            for number, name in _includes(path):
                target = _resolve(root, path, name)
                if target is None:
                    continue
                target_kind, target_owner = _place(root, target)
                if (target_kind, target_owner) == (kind, owner):
                    continue
                if target_kind != "src":
                    if kind == "src":
                        problems.append(f"{where}:{number} includes {name}, which is outside src/")
                    continue
                if target_owner not in RANKS:
                    continue  # reported with the file itself
                if RANKS[target_owner] > rank:
                    problems.append(f"{where}:{number} includes {name}: src/{target_owner} lies above "
                                    f"{'src/' + owner if kind == 'src' else 'the tools'}")
                elif kind == "src":
                    edges.setdefault(owner, set()).add(target_owner)
    problems += [f"folders depend on each other: {cycle}" for cycle in _cycles(edges)]
    return problems


LAYER_CALL = re.compile(r"^\s*wf_layer\((\w+)([^)]*)\)", re.M)
TOOL_LINK = re.compile(r"target_link_libraries\(([^)]*)\)")


def link_violations(root):
    """The layer libraries of CMakeLists.txt (wf_layer(FOLDER DEPENDENCIES...))
    link only layers at or below their own; tools never link wf_app."""
    problems = []
    cmake = os.path.join(root, "CMakeLists.txt")
    with open(cmake, encoding="utf-8") if os.path.isfile(cmake) else open(os.devnull) as text:
        for folder, dependencies in LAYER_CALL.findall(text.read()):
            if folder not in RANKS:
                problems.append(f"CMakeLists.txt: layer library wf_{folder} has no place in the dependency order")
                continue
            for dependency in dependencies.split():
                below = dependency[3:] if dependency.startswith("wf_") else None
                if below in RANKS and RANKS[below] > RANKS[folder]:
                    problems.append(f"CMakeLists.txt: wf_{folder} links wf_{below}, a layer above it")
    tools = os.path.join(root, "tools")
    for folder in sorted(os.listdir(tools)) if os.path.isdir(tools) else []:
        lists = os.path.join(tools, folder, "CMakeLists.txt")
        if os.path.isfile(lists):
            with open(lists, encoding="utf-8") as text:
                for call in TOOL_LINK.findall(text.read()):
                    if "wf_app" in call.split():
                        problems.append(f"tools/{folder}/CMakeLists.txt links wf_app, the front end")
    return problems


class TreeFixture:
    """A scratch tree of source files: {relative path: text}."""

    def __init__(self, files):
        self.root = tempfile.mkdtemp(prefix="wflayers.")
        for relative, text in files.items():
            path = os.path.join(self.root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


BASE = {
    "src/common/aError.h": "#pragma once\n",
    "src/cpp/Link.h": '#include "common/aError.h"\n',
    "src/log/Log.h": "#pragma once\n#include <cstdio>\n",
    "src/firmware/BirdFile.h": '#include "log/Log.h"\n',
    "src/store/Store.h": '#include "firmware/BirdFile.h"\n',
    "src/server/Request.h": "#pragma once\n",
    "src/updater/Updater.h": '#include "cpp/Link.h"\n#include "store/Store.h"\n',
    "src/app/Parameters.h": '#include "server/Request.h"\n',
    "tools/sim/main.cpp": '#include "Sim.h"\n#include "common/aError.h"\n',
    "tools/sim/Sim.h": "#pragma once\n",
}


class LayerOrder(unittest.TestCase):
    def test_the_tree_keeps_the_order(self):
        problems = include_violations(SOURCE_DIR) + link_violations(SOURCE_DIR)
        self.assertEqual(problems, [], "\n" + "\n".join(problems))

    def check(self, extra, expected):
        tree = TreeFixture({**BASE, **extra})
        self.addCleanup(tree.close)
        problems = include_violations(tree.root) + link_violations(tree.root)
        if expected is None:
            self.assertEqual(problems, [])
        else:
            self.assertEqual(len(problems), 1, problems)
            self.assertIn(expected, problems[0])

    def test_includes_are_judged_by_the_layer_of_the_header(self):
        cases = [
            ({}, None),
            ({"src/server/Request.h": '#include "app/Parameters.h"\n'}, "server/Request.h:1 includes app/Parameters.h"),
            ({"src/common/aLink.cpp": '#include "log/Log.h"\n'}, "src/log lies above src/common"),
            ({"src/cpp/Module.h": '#include "updater/Updater.h"\n'}, "src/updater lies above src/cpp"),
            ({"src/common/aLink.h": '#include "cpp/Link.h"\n'}, "src/cpp lies above src/common"),
            ({"src/server/x.cpp": '#include "../app/Parameters.h"\n'}, "src/app lies above src/server"),
            ({"src/store/Listing.cpp": '#include "server/Request.h"\n'}, None),
            ({"tools/sim/main.cpp": '#include "app/Parameters.h"\n'}, "src/app lies above the tools"),
            ({"tools/mirror/main.cpp": '#include "updater/Updater.h"\n'}, None),
            ({"src/common/x.cpp": '#include "../../tools/sim/Sim.h"\n'}, "outside src/"),
            ({"src/share/Broker.h": '#include "common/aError.h"\n'}, "src/share has no place"),
            ({"src/common/x.cpp": "#include <vector>\n#include \"nowhere/x.h\"\n"}, None),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                self.check(extra, expected)

    def test_folders_of_one_rank_may_not_depend_on_each_other(self):
        self.check({"src/firmware/BirdFile.cpp": '#include "store/Store.h"\n'},
                   "folders depend on each other: firmware -> store -> firmware")

    def test_layer_libraries_link_downwards(self):
        cases = [
            ("wf_layer(log)\nwf_layer(firmware wf_log wrenfield)\nwf_layer(app wf_updater)\n", None),
            ("wf_layer(server wf_log wf_app)\n", "wf_server links wf_app"),
            ("wf_layer(extra wf_log)\n", "wf_extra has no place"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.check({"CMakeLists.txt": text}, expected)
        self.check({"tools/sim/CMakeLists.txt": "target_link_libraries(sim PRIVATE wf_app)\n"},
                   "tools/sim/CMakeLists.txt links wf_app")


if __name__ == "__main__":
    unittest.main(verbosity=2)
