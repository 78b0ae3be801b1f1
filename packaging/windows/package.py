#!/usr/bin/env python3
"""Packs the Windows build into fernloop-cli_<version>_windows_amd64.zip
with its .sha256, and writes the winget and Scoop manifests for that zip
from the templates beside this script.

  package.py --build-dir DIR --version V --date YYYY-MM-DD --readme F
             --license F --url URL --homepage URL [--out-dir DIR]

The programs are read from the build tree's bin/; everything is written
into the build tree, or into --out-dir (a check packs again there).

The zip is the same bytes on every run over the same files: fixed entry
order, dates (the build date the program shows) and modes, so the hash that
the manifests name can be reproduced. The PowerShell completion script is
what the Windows program itself prints, run under Wine.
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ID = "FernLoop.fernloop-cli"
COMPLETION = "fernloop-cli-completion.ps1"
WINGET_TEMPLATES = [
    PACKAGE_ID + ".yaml",
    PACKAGE_ID + ".installer.yaml",
    PACKAGE_ID + ".locale.en-US.yaml",
]
SCOOP_MANIFEST = "fernloop-cli.json"


def fail(message):
    print("package.py: " + message, file=sys.stderr)
    sys.exit(1)


class Wine:
    """Runs Windows programs in the build tree's private Wine prefix."""

    def __init__(self, build_dir):
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.path.join(build_dir, "wine-prefix"),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
                 "stderr": subprocess.DEVNULL, "env": self.env}
        if not os.path.exists(os.path.join(self.env["WINEPREFIX"], "system.reg")):
            subprocess.run(["wineboot", "-i"], check=True, **quiet)
        # Wine's server outlives its programs: started here with no pipe of
        # the build tool's, so that the build does not wait for it to end.
        # Its status says nothing about the programs run next.
        subprocess.run(["wine", "cmd", "/c", "exit"], **quiet)

    def output(self, scratch, *args):
        """Standard output of a program; written to a file, not a pipe, for
        the same reason."""
        out_path = scratch + ".out"
        # A second try: a program started while Wine's server is shutting
        # down can fail to start at all.
        for _ in range(2):
            with open(out_path, "wb") as out, open(scratch + ".err", "wb") as err:
                code = subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=err, env=self.env).returncode
            if code == 0:
                break
        with open(out_path, "rb") as f:
            data = f.read()
        os.remove(out_path)
        with open(scratch + ".err", "rb") as f:
            errors = f.read().decode(errors="replace")
        os.remove(scratch + ".err")
        if code != 0:
            fail("wine %s: status %d\n%s" % (" ".join(args), code, errors))
        return data


def fill(template_path, values):
    with open(template_path, encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@" + key + "@", value)
    left = re.findall(r"@[A-Z0-9_]+@", text)
    if left:
        fail("%s: no value for %s" % (template_path, ", ".join(sorted(set(left)))))
    return text


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser()
    for option in ("build-dir", "version", "date", "readme", "license", "url", "homepage"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--out-dir")
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    out_dir = os.path.abspath(args.out_dir or build)
    cli = os.path.join(build, "bin", "fernloop-cli.exe")
    sim = os.path.join(build, "bin", "fernloop-gateway-sim.exe")
    scratch = os.path.join(out_dir, "package-windows")
    os.makedirs(scratch, exist_ok=True)

    wine = Wine(build)
    first = wine.output(os.path.join(scratch, "version"), cli, "version").decode().split("\n")[0]
    if first != "FernLoop CLI v" + args.version:
        fail("the program says %r, the project's version is %s" % (first, args.version))
    completion = wine.output(os.path.join(scratch, "completion"), cli, "completion", "powershell")
    write(os.path.join(scratch, COMPLETION), completion)

    def read(path):
        with open(path, "rb") as f:
            return f.read()

    # Entry name, contents, Unix mode (kept for unzip on Linux; Windows
    # ignores it).
    entries = [
        ("fernloop-cli.exe", read(cli), 0o755),
        ("fernloop-gateway-sim.exe", read(sim), 0o755),
        ("README.md", read(args.readme), 0o644),
        ("LICENSE", read(args.license), 0o644),
        (COMPLETION, completion, 0o644),
    ]
    year, month, day = (int(part) for part in args.date.split("-"))
    zip_name = "fernloop-cli_%s_windows_amd64.zip" % args.version
    zip_path = os.path.join(out_dir, zip_name)
    temporary = zip_path + ".part"
    with zipfile.ZipFile(temporary, "w") as archive:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(year, month, day, 0, 0, 0))
            info.create_system = 3
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    os.replace(temporary, zip_path)

    digest = hashlib.sha256(read(zip_path)).hexdigest()
    write(zip_path + ".sha256", ("%s  %s\n" % (digest, zip_name)).encode())

    values = {
        "PACKAGE_ID": PACKAGE_ID,
        "VERSION": args.version,
        "RELEASE_DATE": args.date,
        "URL": args.url.replace("@ZIP@", zip_name).replace("@VERSION@", args.version),
        "HOMEPAGE": args.homepage,
        "SHA256": digest,
        "SHA256_UPPER": digest.upper(),
    }
    for name in WINGET_TEMPLATES:
        text = fill(os.path.join(HERE, "winget", name + ".in"), values)
        write(os.path.join(out_dir, "winget", name), text.encode())
    text = fill(os.path.join(HERE, "scoop", SCOOP_MANIFEST + ".in"), values)
    write(os.path.join(out_dir, "scoop", SCOOP_MANIFEST), text.encode())
    print("%s  %s" % (digest, zip_path))


if __name__ == "__main__":
    main()
