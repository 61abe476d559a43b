"""Builds tlogcheck, the transparency log's independent checker (tests/go/tlogcheck),
for the whole-binary tests.

    path, reason = build_tlogcheck(build_dir)
    if path is None: self.skipTest(reason)
    subprocess.run([path, "checkpoint", vkey, checkpoint_file], ...)

tlogcheck is Go with Go's golang.org/x/mod/sumdb/note and sumdb/tlog from
Debian's golang-golang-x-mod-dev (scripts/setup --test installs both). It is
built without the network, in GOPATH mode against Debian's /usr/share/gocode,
once per run into build_dir; its subcommands are listed atop its main.go.
"""
import os
import shutil
import subprocess

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.join(here, "go", "tlogcheck")
gopath = "/usr/share/gocode"
built = {}


def build_tlogcheck(build_dir):
    """(path of the built checker, None), or (None, why it cannot be built)."""
    build_dir = os.path.abspath(build_dir)
    if build_dir in built:
        return built[build_dir]
    go = shutil.which("go")
    if go is None:
        result = (None, "go is not installed (scripts/setup --test)")
    elif not os.path.isdir(os.path.join(gopath, "src", "golang.org", "x", "mod", "sumdb", "note")):
        result = (None, "golang.org/x/mod is not installed (golang-golang-x-mod-dev; scripts/setup --test)")
    else:
        path = os.path.join(build_dir, "tlogcheck")
        env = dict(os.environ, GO111MODULE="off", GOPATH=gopath, GOFLAGS="", CGO_ENABLED="0",
                   GOCACHE=os.path.join(build_dir, "tlogcheck-cache"))
        os.makedirs(build_dir, exist_ok=True)
        done = subprocess.run([go, "build", "-o", path, "."], cwd=source, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        result = (path, None) if done.returncode == 0 else (None, "go build failed:\n" + done.stdout)
    built[build_dir] = result
    return result
