"""scripts/check-layers: the front end as it stands passes, and the faults it
exists for (an include pointing up, two units including each other, peers
using each other) fail with the includes named."""
import os
import subprocess
import sys
import tempfile
import unittest

here = os.path.dirname(os.path.abspath(__file__))
checker = os.path.join(here, "..", "scripts", "check-layers")
source = os.path.join(here, "..", "apps", "tessaline_notary", "src")


def check(root):
    run = subprocess.run([sys.executable, checker, root], capture_output=True, text=True)
    return run.returncode, run.stdout


def tree(files):
    root = tempfile.mkdtemp()
    for path, includes in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.writelines(f'#include "{i}"\n' for i in includes)
    return root


class CheckLayers(unittest.TestCase):
    def test_the_front_end_points_one_way(self):
        status, out = check(source)
        self.assertEqual(status, 0, out)
        self.assertIn("no cycle, every include points down", out)

    def test_faults_are_named(self):
        cases = [
            ("an include pointing up",
             {"platform/output.h": ["records/reports.h"], "records/reports.h": []},
             "platform/output includes records/reports: 'records' is not below 'platform'"),
            ("a cycle inside one layer, through a header and its source",
             {"actions/a.h": [], "actions/a.cpp": ["actions/a.h", "actions/b.h"],
              "actions/b.h": ["actions/a.h"]},
             "cycle: actions/a -> actions/b"),
            ("peers using each other",
             {"commands/sign.cpp": ["bridge/tools.h"], "bridge/tools.h": []},
             "commands/sign includes bridge/tools: 'bridge' is not below 'commands'"),
            ("a folder that is no layer",
             {"misc/x.h": []},
             "misc/x: folder 'misc' is no layer"),
        ]
        for name, files, fault in cases:
            with self.subTest(name):
                status, out = check(tree(files))
                self.assertEqual(status, 1, out)
                self.assertIn(fault, out.splitlines())


if __name__ == "__main__":
    unittest.main()
