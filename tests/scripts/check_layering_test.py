#!/usr/bin/env python3
"""scripts/check-layering on small trees: each case breaks one thing and the
checker must name it; the clean tree passes. Usage: check_layering_test.py CHECKER"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layering")

RULES = """[ours]
src/core :
src/net  : core
server   : core
[outside]
qt : Q : src/net/qt_
[links]
Qt6::Network : QTcpSocket
"""

CLEAN = {
    "scripts/layering.rules": RULES,
    "src/core/log.h": "#pragma once\n",
    "src/core/log.cpp": '#include "core/log.h"\n',
    "src/core/CMakeLists.txt": "morvanta_library(mr_core SOURCES log.cpp)\n",
    "src/net/sock.h": '#pragma once\n#include "core/log.h"\n',
    "src/net/sock.cpp": '#include "net/sock.h"\n',
    "src/net/qt_sock.cpp": "#include <QTcpSocket>\n",
    "src/net/CMakeLists.txt": "set(SRC sock.cpp)\nmorvanta_library(mr_net SOURCES ${SRC} DEPS mr_core)\n"
                              "morvanta_library(mr_net_qt SOURCES qt_sock.cpp DEPS Qt6::Network)\n",
    "server/main.cpp": '#include "core/log.h"\n',
    "server/CMakeLists.txt": "add_executable(srv main.cpp)\ntarget_link_libraries(srv PRIVATE mr_core)\n",
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return r.returncode, r.stdout


class CheckLayering(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)

    def test_each_drift_is_named(self):
        cases = [
            ("forbidden include", {"src/core/log.cpp": '#include "net/sock.h"\n'},
             'src/core may not include "net/sock.h"'),
            ("edge no include uses", {"src/net/sock.h": "#pragma once\n"},
             "src/net may include core, but none of its files does"),
            ("our library linked with nothing of it included",
             {"server/CMakeLists.txt": "add_executable(srv main.cpp)\ntarget_link_libraries(srv PRIVATE mr_core mr_net)\n"},
             "srv links mr_net but includes nothing of it"),
            ("outside library linked without its headers",
             {"src/net/CMakeLists.txt": "morvanta_library(mr_net SOURCES sock.cpp DEPS mr_core Qt6::Network)\n"
                                        "morvanta_library(mr_net_qt SOURCES qt_sock.cpp DEPS Qt6::Network)\n"},
             "mr_net links Qt6::Network but includes none of its headers"),
            ("outside header outside its places", {"src/net/sock.cpp": '#include "net/sock.h"\n#include <QTcpSocket>\n'},
             "qt header <QTcpSocket> outside src/net/qt_"),
        ]
        for name, change, expected in cases:
            with self.subTest(name):
                code, out = run({**CLEAN, **change})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
