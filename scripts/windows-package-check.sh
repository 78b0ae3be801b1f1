#!/usr/bin/env bash
# Checks the Windows zip and its manifests that `make windows` writes
# (packaging/windows), without Windows:
#   - the zip's entries, exactly and in order; the programs in it are the
#     build's bin/ files byte for byte, README.md and LICENSE the project's;
#   - the completion script is what `fernloop-cli completion powershell`
#     prints, under Wine and on Linux (when the Linux build is there);
#   - the version in the file name is the one the program prints;
#   - the .sha256 matches; the winget manifests (YAML) and the Scoop manifest
#     (JSON) parse and name that hash, version, file name and command;
#   - packing again gives the same bytes;
#   - the programs import no DLL beyond Windows' own.
#   scripts/windows-package-check.sh [windows build dir] [linux build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:-$root/build-windows}" && pwd)
linux=${2:-$root/build}
export WINEPREFIX="$win/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
# check <what passing says> <what failing says> <command...>
check() {
  local ok=$1 bad=$2
  shift 2
  if "$@"; then pass "$ok"; else fail "$bad"; fi
}

# A python3 with a YAML reader (python3-yaml: scripts/install-deps.sh --windows).
python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import yaml' 2>/dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || { echo "FAIL: no python3 with the yaml module (install python3-yaml)"; exit 1; }

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$win/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
zip_name=fernloop-cli_${version}_windows_amd64.zip
zip=$win/$zip_name
if [ -z "$version" ] || [ ! -f "$zip" ]; then
  echo "FAIL: no $zip (make windows)"
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Wine's server outlives its programs: started without our pipes, so that a
# caller reading this script's output sees its end.
wine cmd /c exit </dev/null >/dev/null 2>&1

printed=$(wine "$win/bin/fernloop-cli.exe" version </dev/null | head -1)
check "the program prints version $version" \
  "the program prints '$printed', the zip is named for $version" \
  test "$printed" = "FernLoop CLI v$version"
wine "$win/bin/fernloop-cli.exe" completion powershell </dev/null >"$scratch/completion.wine"
if [ -x "$linux/bin/fernloop-cli" ]; then
  "$linux/bin/fernloop-cli" completion powershell >"$scratch/completion.linux"
  check "the PowerShell completion is the same text on Linux and under Wine" \
    "the PowerShell completion differs between $linux/bin/fernloop-cli and the Windows program" \
    cmp -s "$scratch/completion.wine" "$scratch/completion.linux"
else
  echo "note: no Linux build in $linux, its completion output is not compared"
fi

# shellcheck disable=SC2016 # the inner shell expands its own arguments
check "$zip_name.sha256 matches" "$zip_name.sha256 does not match the zip" \
  sh -c 'cd "$1" && sha256sum --quiet -c "$2" >/dev/null 2>&1' sh "$win" "$zip_name.sha256"
sha=$(sha256sum "$zip" | cut -d' ' -f1)
check "$zip_name.sha256 is in sha256sum format" "$zip_name.sha256 is not '<hash>  $zip_name'" \
  test "$(cat "$zip.sha256")" = "$sha  $zip_name"

# The zip and the manifests, checked in python; each failure is one line.
"$python" - "$win" "$root" "$zip" "$version" "$sha" "$scratch" <<'PY' || failures=$((failures + $?))
import json, os, re, sys, zipfile
import yaml

win, root, zip_path, version, sha, scratch = sys.argv[1:]
zip_name = os.path.basename(zip_path)
failed = 0

def check(ok, what):
    global failed
    print(("ok:   " if ok else "FAIL: ") + what)
    failed += not ok

def read(path):
    with open(path, "rb") as f:
        return f.read()

expected = ["fernloop-cli.exe", "fernloop-gateway-sim.exe", "README.md", "LICENSE",
            "fernloop-cli-completion.ps1"]
with zipfile.ZipFile(zip_path) as archive:
    names = archive.namelist()
    check(names == expected, "the zip holds exactly %s" % ", ".join(expected) +
          ("" if names == expected else " (it holds %s)" % ", ".join(names)))
    check(archive.testzip() is None, "every entry of the zip reads back with its CRC")
    entries = {name: archive.read(name) for name in names}
for name in names:
    with open(os.path.join(scratch, name), "wb") as f:
        f.write(entries[name])
sources = {
    "fernloop-cli.exe": os.path.join(win, "bin", "fernloop-cli.exe"),
    "fernloop-gateway-sim.exe": os.path.join(win, "bin", "fernloop-gateway-sim.exe"),
    "README.md": os.path.join(root, "README.md"),
    "LICENSE": os.path.join(root, "LICENSE"),
    "fernloop-cli-completion.ps1": os.path.join(scratch, "completion.wine"),
}
for name, source in sources.items():
    if name.endswith(".ps1"):
        source = "what fernloop-cli.exe completion powershell prints"
    check(entries.get(name) == read(sources[name]), "%s in the zip is %s, byte for byte" %
          (name, os.path.relpath(source, root) if source.startswith("/") else source))

url_tail = "/" + zip_name
scoop_path = os.path.join(win, "scoop", "fernloop-cli.json")
try:
    with open(scoop_path, encoding="utf-8") as f:
        scoop = json.load(f)
    check(True, "scoop/fernloop-cli.json is valid JSON")
except (OSError, ValueError) as e:
    check(False, "scoop/fernloop-cli.json: %s" % e)
    scoop = {}
for key in ("version", "url", "hash", "bin", "description", "homepage", "license"):
    check(isinstance(scoop.get(key), str) and scoop.get(key) != "", "Scoop manifest has %s" % key)
check(scoop.get("version") == version, "Scoop version is %s" % version)
check(scoop.get("hash") == sha, "Scoop hash is the zip's SHA-256")
check(str(scoop.get("url", "")).startswith("https://") and
      str(scoop.get("url", "")).endswith(url_tail), "Scoop url is https and ends in %s" % url_tail)
check(scoop.get("bin") == "fernloop-cli.exe", "Scoop bin is fernloop-cli.exe, which the zip holds")
check("fernloop-cli-completion.ps1" in " ".join(scoop.get("notes", [])),
      "Scoop notes name the completion script")

package_id = "FernLoop.fernloop-cli"
winget_dir = os.path.join(win, "winget")
kinds = {"version": package_id + ".yaml", "installer": package_id + ".installer.yaml",
         "defaultLocale": package_id + ".locale.en-US.yaml"}
check(sorted(os.listdir(winget_dir)) == sorted(kinds.values()),
      "winget/ holds exactly %s" % sorted(kinds.values()))
docs = {}
for kind, name in kinds.items():
    path = os.path.join(winget_dir, name)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        doc = yaml.safe_load(text)
        check(isinstance(doc, dict), "winget/%s parses as a YAML map" % name)
    except (OSError, yaml.YAMLError) as e:
        check(False, "winget/%s: %s" % (name, str(e).replace("\n", " ")))
        continue
    docs[kind] = doc if isinstance(doc, dict) else {}
    doc = docs[kind]
    schema = "https://aka.ms/winget-manifest.%s.1.6.0.schema.json" % kind
    check(text.startswith("# yaml-language-server: $schema=" + schema), "%s names %s" % (name, schema))
    check(doc.get("PackageIdentifier") == package_id and doc.get("PackageVersion") == version and
          doc.get("ManifestType") == kind and doc.get("ManifestVersion") == "1.6.0",
          "%s: PackageIdentifier %s, PackageVersion %s, ManifestType %s, ManifestVersion 1.6.0"
          % (name, package_id, version, kind))
version_doc = docs.get("version", {})
locale = docs.get("defaultLocale", {})
installer = docs.get("installer", {})
check(version_doc.get("DefaultLocale") == "en-US" and locale.get("PackageLocale") == "en-US",
      "the default locale is en-US in both manifests")
for key in ("Publisher", "PackageName", "License", "ShortDescription"):
    check(isinstance(locale.get(key), str) and 2 < len(locale[key]) <= 256,
          "the locale manifest has %s" % key)
check(installer.get("InstallerType") == "zip" and installer.get("NestedInstallerType") == "portable",
      "InstallerType zip, NestedInstallerType portable")
check(installer.get("NestedInstallerFiles") ==
      [{"RelativeFilePath": "fernloop-cli.exe", "PortableCommandAlias": "fernloop-cli"}],
      "NestedInstallerFiles: fernloop-cli.exe, which the zip holds, as fernloop-cli")
installers = installer.get("Installers") or [{}]
check(len(installers) == 1 and installers[0].get("Architecture") == "x64",
      "one x64 installer")
check(installers[0].get("InstallerSha256") == sha.upper(), "InstallerSha256 is the zip's SHA-256")
url = str(installers[0].get("InstallerUrl", ""))
check(url.startswith("https://") and url.endswith(url_tail),
      "InstallerUrl is https and ends in %s" % url_tail)
check(url == scoop.get("url"), "winget and Scoop name the same URL")
sys.exit(min(failed, 100))
PY

# Packed again into a scratch directory: the same bytes.
mkdir "$scratch/again"
if "$python" "$root/packaging/windows/package.py" --build-dir "$win" --out-dir "$scratch/again" \
    --version "$version" --date "$(cache_value FL_BUILD_DATE)" --readme "$root/README.md" \
    --license "$root/LICENSE" --url "$(cache_value FL_RELEASE_URL)" \
    --homepage "$(cache_value FL_HOMEPAGE)" >/dev/null; then
  differ=
  for file in "$zip_name" "$zip_name.sha256" winget/FernLoop.fernloop-cli.yaml \
      winget/FernLoop.fernloop-cli.installer.yaml winget/FernLoop.fernloop-cli.locale.en-US.yaml \
      scoop/fernloop-cli.json; do
    cmp -s "$win/$file" "$scratch/again/$file" || differ="$differ $file"
  done
  check "packing again gives the same zip and manifests, byte for byte" \
    "packing again gives other bytes for:$differ" test -z "$differ"
else
  fail "packing again failed"
fi

# Windows' own DLLs: whatever else a program imports would have to be
# shipped beside it.
system_dlls='^(kernel32|kernelbase|ntdll|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|ws2_32|mswsock|secur32|sspicli|crypt32|bcrypt|ncrypt|iphlpapi|dnsapi|userenv|rpcrt4|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
for exe in fernloop-cli.exe fernloop-gateway-sim.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$scratch/$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    tr '[:upper:]' '[:lower:]' | sort -u)
  others=$(grep -Ev "$system_dlls" <<<"$dlls" || true)
  if [ -z "$dlls" ]; then
    fail "$exe: objdump lists no DLL import"
  elif [ -n "$others" ]; then
    fail "$exe imports DLLs that Windows does not have: $(paste -sd' ' <<<"$others")"
  else
    pass "$exe imports Windows' own DLLs only: $(paste -sd' ' <<<"$dlls")"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "=== Windows package: $failures check(s) failed"
  exit 1
fi
echo "=== Windows package: all checks passed"
