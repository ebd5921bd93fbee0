#!/usr/bin/env python3
"""Tests of tools/embedtree.py: what it refuses, and that its literals carry any bytes.

    embedtree_test.py PATH/TO/embedtree.py
"""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = None


def run(*args):
    return subprocess.run([sys.executable, GENERATOR, *args], capture_output=True, text=True)


def load_generator():
    spec = importlib.util.spec_from_file_location("embedtree", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def unescape(pieces):
    """The bytes a list of C++ string literal pieces of the generator stands for."""
    out = bytearray()
    for piece in pieces:
        body = piece[1:-1]
        i = 0
        while i < len(body):
            if body[i] == "\\":
                out.append(int(body[i + 1:i + 4], 8))
                i += 4
            else:
                out += body[i].encode("ascii")
                i += 1
    return bytes(out)


class RefusesOddTreesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "dist")
        os.makedirs(os.path.join(self.root, "assets"))
        with open(os.path.join(self.root, "index.html"), "w") as f:
            f.write("<p>page</p>")
        self.out = os.path.join(self.tmp.name, "out.cpp")

    def tearDown(self):
        self.tmp.cleanup()

    def test_refuses_names_and_entries_that_are_no_plain_file(self):
        def make_file(name):
            def make(root):
                with open(os.path.join(os.fsencode(root), b"assets", name), "wb") as f:
                    f.write(b"x")
            return make

        cases = {
            "backslash": (make_file(b"a\\b.js"), "backslash"),
            "control character": (make_file(b"a\nb.js"), "control character"),
            "delete character": (make_file(b"a\x7fb.js"), "control character"),
            "not UTF-8": (make_file(b"a\xffb.js"), "not UTF-8"),
            "symbolic link": (lambda root: os.symlink("/etc/hostname", os.path.join(root, "x")),
                              "not a regular file"),
            "link to a folder": (lambda root: os.symlink("/etc", os.path.join(root, "etc")),
                                 "not a regular file"),
            "named pipe": (lambda root: os.mkfifo(os.path.join(root, "assets", "pipe")),
                           "not a regular file"),
        }
        for name, (make, message) in cases.items():
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                make(self.root)
                result = run("--namespace", "t", "--function", "F", "--out", self.out, self.root)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_refuses_a_missing_folder_and_a_file_as_the_root(self):
        for root in (os.path.join(self.tmp.name, "nothing"), os.path.join(self.root, "index.html")):
            with self.subTest(root):
                result = run("--namespace", "t", "--function", "F", "--out", self.out, root)
                self.assertEqual(result.returncode, 1)
                self.assertFalse(os.path.exists(self.out))

    def test_keeps_an_unchanged_output_untouched(self):
        args = ("--namespace", "t", "--function", "F", "--out", self.out, self.root)
        self.assertEqual(run(*args).returncode, 0)
        os.utime(self.out, (1, 1))
        self.assertEqual(run(*args).returncode, 0)
        self.assertEqual(os.stat(self.out).st_mtime, 1)
        with open(os.path.join(self.root, "index.html"), "a") as f:
            f.write("more")
        self.assertEqual(run(*args).returncode, 0)
        self.assertNotEqual(os.stat(self.out).st_mtime, 1)


class LiteralTest(unittest.TestCase):
    def test_any_bytes_survive_the_literal(self):
        generator = load_generator()
        cases = [b"", bytes(range(256)), b"\x00" * 300, b'??=??/"\\', b"\x01" + b"7" * 200,
                 "ünï".encode("utf-8") * 100]
        for data in cases:
            with self.subTest(data[:16]):
                pieces = generator.cpp_literal(data)
                self.assertEqual(unescape(pieces), data)
                for piece in pieces:
                    self.assertNotIn("??", piece)  # no trigraph, whatever the dialect


if __name__ == "__main__":
    GENERATOR = sys.argv.pop(1)
    unittest.main()
