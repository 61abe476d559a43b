"""The manual page and the shell completions the build makes from the command table.

    python3 tests/shell_files_test.py --program PATH --dir FOLDER [--build-dir BUILD]

The commands and their options are read from the program's own help, so that
a command or an option the files leave out fails here. The bash completion is
run in bash (and in fish, and zsh checks its script, when they are
present); the page is rendered by groff (and man, when present) and must
draw no warning; with --build-dir, `cmake --install` must put each file in
its usual place.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

OPTIONS = None  # filled from the command line in main()


def help_of(*args):
    r = subprocess.run([OPTIONS.program, *args, "--help"], capture_output=True, check=True)
    return r.stdout.decode()


def commands():
    """The command words the program's help lists, "help" among them."""
    listing = help_of().split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  (\S+)", listing, re.M)


def options(command):
    """The options a command's help lists: (long form, short form or None), help's own included."""
    listing = help_of(command).split("Options:\n", 1)[1].split("\n\n", 1)[0]
    return [(long, short) for short, long in re.findall(r"^  (?:-(\w), |    )--([\w-]+)", listing, re.M)]


def shell_file(name):
    with open(os.path.join(OPTIONS.dir, name), encoding="utf-8") as f:
        return f.read()


def bash_complete(*words):
    """COMPREPLY for a command line whose last word is being completed, one entry per line."""
    script = ("source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _tessaline_notary; "
              "printf '%s\\n' \"${COMPREPLY[@]}\"")
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash",
                        os.path.join(OPTIONS.dir, "tessaline-notary.bash"), "tessaline-notary", *words],
                       capture_output=True, check=True)
    return sorted(line for line in r.stdout.decode().split("\n") if line)


class ReadFromTheHelp(unittest.TestCase):
    def test_help_lists_commands_and_options(self):
        # Guards the reading below: an empty list would let every check pass.
        self.assertIn("sign", commands())
        self.assertIn(("document", "d"), options("sign"))
        self.assertIn(("help", "h"), options("demo"))


class Bash(unittest.TestCase):
    def test_completes_every_command_and_every_option_of_each(self):
        words = [c for c in commands() if c != "help"]
        self.assertEqual(bash_complete(""), sorted(commands() + ["--help", "-h", "--store", "--signing-key"]))
        for command in words:
            with self.subTest(command=command):
                expected = sorted(f"--{long}" for long, _ in options(command))
                self.assertEqual(bash_complete(command, "--"), expected)
                shorts = sorted(f"-{short}" for _, short in options(command) if short)
                self.assertEqual([w for w in bash_complete(command, "-") if not w.startswith("--")], shorts)

    def test_completes_a_partial_command_and_a_partial_option(self):
        self.assertEqual(bash_complete("multisig-a"), ["multisig-approve"])
        self.assertEqual(bash_complete("mult"), ["multisig-approve", "multisig-propose", "multisig-status"])
        self.assertEqual(bash_complete("sign", "--do"), ["--document"])
        # After an option that may lead the command word, and its value.
        self.assertEqual(bash_complete("--store", "e.db", "multisig-approve", "--off"), ["--officer"])
        self.assertEqual(bash_complete("help", "store-"), ["store-copy"])
        # A value is not completed as an option; a path is completed as a file name.
        self.assertEqual(bash_complete("sign", "--document", "--j"), [])
        with tempfile.TemporaryDirectory() as folder:
            open(os.path.join(folder, "contract.pdf"), "w").close()
            self.assertEqual(bash_complete("sign", "--file", os.path.join(folder, "contr")),
                             [os.path.join(folder, "contract.pdf")])


class OtherShells(unittest.TestCase):
    def each_command_block(self, blocks, name):
        """Checks that `blocks` (command word -> its part of the script) names every option of every command."""
        for command in commands():
            if command == "help":
                continue
            with self.subTest(shell=name, command=command):
                self.assertIn(command, blocks)
                for long, short in options(command):
                    self.assertIn(f"--{long}", blocks[command])
                    if short:
                        self.assertRegex(blocks[command], rf"(?<![\w-])-{short}(?![\w-])")

    def test_zsh_names_every_command_and_option(self):
        text = shell_file("_tessaline-notary")
        self.assertTrue(text.startswith("#compdef tessaline-notary\n"))
        listed = re.findall(r"^    '([\w-]+):", text.split("local -a commands=(\n", 1)[1].split("\n  )\n", 1)[0], re.M)
        self.assertEqual(listed, commands())
        arms = dict(re.findall(r"^        \(([\w-]+)\)\n(.*?);;$", text, re.M | re.S))
        self.each_command_block(arms, "zsh")
        if shutil.which("zsh"):
            subprocess.run(["zsh", "-n", os.path.join(OPTIONS.dir, "_tessaline-notary")], check=True)

    def test_fish_names_every_command_and_option(self):
        text = shell_file("tessaline-notary.fish")
        listed = re.findall(r"^complete -c tessaline-notary -n __fish_use_subcommand -a ([\w-]+) ", text, re.M)
        self.assertEqual(listed, commands())
        blocks = {}
        for command, rest in re.findall(r"^complete -c tessaline-notary -n '__fish_seen_subcommand_from ([\w-]+)'(.*)$",
                                        text, re.M):
            line = re.sub(r" -l ([\w-]+)", r" --\1", re.sub(r" -s (\w)", r" -\1", rest))
            blocks[command] = blocks.get(command, "") + line + "\n"
        self.each_command_block(blocks, "fish")
        if shutil.which("fish"):
            path = os.path.join(OPTIONS.dir, "tessaline-notary.fish")
            subprocess.run(["fish", "--no-execute", path], check=True)
            script = "source $argv[1]; complete -C 'tessaline-notary mult'; complete -C 'tessaline-notary sign --do'"
            r = subprocess.run(["fish", "--no-config", "-c", script, path], capture_output=True, check=True)
            self.assertEqual([line.split("\t")[0] for line in r.stdout.decode().splitlines()],
                             ["multisig-approve", "multisig-propose", "multisig-status", "--document"])

    def test_powershell_names_every_command_and_option(self):
        text = shell_file("tessaline-notary.ps1")
        listed = re.findall(r"^        '([\w-]+)' = '", text.split("$commands = [ordered]@{", 1)[1].split("}", 1)[0],
                            re.M)
        self.assertEqual(listed, commands())
        lines = dict(re.findall(r"^        '([\w-]+)' = (\[ordered\]@\{.*\})$", text, re.M))
        self.each_command_block(lines, "PowerShell")
        for command, line in lines.items():
            # Its hashtables' keys ignore case: two options differing in case only would break the script.
            keys = [k.lower() for k in re.findall(r"'(-[^']*)' = ", line)]
            self.assertEqual(len(keys), len(set(keys)), command)


class ManualPage(unittest.TestCase):
    def render(self, *extra):
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", *extra, os.path.join(OPTIONS.dir, "tessaline-notary.1")],
                           capture_output=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
        self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
        return r.stdout.decode()

    def test_renders_without_warnings(self):
        self.render("-z")
        if shutil.which("man"):
            r = subprocess.run(["man", "--warnings", "-l", os.path.join(OPTIONS.dir, "tessaline-notary.1")],
                               capture_output=True, env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
            self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
            self.assertIn(b"SYNOPSIS", r.stdout)

    def test_describes_every_command_and_option(self):
        # Plain text: no overstriking, and U+2010 hyphens back to "-".
        page = re.sub(r".\x08", "", self.render("-P-cbou")).replace("\u2010", "-").replace("\u2212", "-")
        sections = dict(re.findall(r"^   ([\w-]+)\n(.*?)(?=^   [\w-]+\n|^[A-Z])", page, re.M | re.S))
        self.assertEqual(list(sections), commands())
        for command in commands():
            if command == "help":
                continue
            with self.subTest(command=command):
                for long, short in options(command):
                    self.assertIn(f"--{long}", sections[command])
                    if short:
                        self.assertIn(f"-{short}, --{long}", sections[command])


@unittest.skipUnless(shutil.which("cmake"), "cmake not found")
class Install(unittest.TestCase):
    def test_cmake_install_puts_each_file_in_its_usual_place(self):
        if not OPTIONS.build_dir:
            self.skipTest("no --build-dir given")
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", OPTIONS.build_dir, "--prefix", prefix], capture_output=True,
                           check=True)
            for installed, made in (("share/man/man1/tessaline-notary.1", "tessaline-notary.1"),
                                    ("share/bash-completion/completions/tessaline-notary", "tessaline-notary.bash"),
                                    ("share/zsh/site-functions/_tessaline-notary", "_tessaline-notary"),
                                    ("share/fish/vendor_completions.d/tessaline-notary.fish", "tessaline-notary.fish"),
                                    ("share/tessaline-notary/tessaline-notary.ps1", "tessaline-notary.ps1")):
                with self.subTest(file=installed):
                    with open(os.path.join(prefix, installed), encoding="utf-8") as f:
                        self.assertEqual(f.read(), shell_file(made))
            self.assertTrue(os.access(os.path.join(prefix, "bin", "tessaline-notary"), os.X_OK))


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--build-dir", default="")
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=1)


if __name__ == "__main__":
    main()
