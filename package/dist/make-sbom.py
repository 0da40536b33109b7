#!/usr/bin/env python3
"""Writes the CycloneDX bill of materials of the package's static programs:
every library linked into them, each with the exact version of the Debian
package it came from, its source package and the SHA-256 of the file that
was linked; log4cplus with the source package it was compiled from.

  make-sbom.py OUT VERSION SOURCE_DIR COMPILER LOG4CPLUS_DSC FILE...

FILE: the other files linked in or compiled in (pugixml's static library,
Boost's version header); the compiler names its own runtime's and the C
library's. Its time is the commit's (source-date-epoch.sh): the same
inputs give the same bytes."""
import collections
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

# The C library, the C++ runtime and the compiler's own, as -static links them.
RUNTIME = ["libc.a", "libm.a", "libstdc++.a", "libgcc.a", "libgcc_eh.a"]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def output(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()


def owner(path):
    """The Debian package that installed path: (package, version, source, source version)."""
    package = output("dpkg-query", "-S", path).split(":", 1)[0]
    fields = output("dpkg-query", "-W", "-f=${Package}\t${Version}\t${source:Package}\t${source:Version}", package)
    return tuple(fields.split("\t"))


def purl(name, version, arch, distro):
    return "pkg:deb/debian/%s@%s?arch=%s&distro=%s" % (name, urllib.parse.quote(version, safe=""), arch, distro)


def distro():
    with open("/etc/os-release") as f:
        values = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return "debian-" + values.get("VERSION_ID", "").strip('"')


def debian_components(files, arch):
    by_package = collections.OrderedDict()
    for path in files:
        by_package.setdefault(owner(path), []).append(path)
    components = []
    for (package, version, source, source_version), paths in sorted(by_package.items()):
        ref = purl(package, version, arch, distro())
        components.append({
            "type": "library",
            "bom-ref": ref,
            "supplier": {"name": "Debian"},
            "name": source,
            "version": source_version,
            "description": "from the Debian package %s %s" % (package, version),
            "purl": ref,
            "properties": [{"name": "tesskit:file", "value": "%s sha256:%s" % (p, sha256(p))} for p in paths],
        })
    return components


def log4cplus_component(dsc):
    with open(dsc) as f:
        text = f.read()
    version = re.search(r"^Version: (\S+)$", text, re.M).group(1)
    archive = re.search(r"^ ([0-9a-f]{64}) \d+ (log4cplus_\S+\.orig\.tar\.\S+)$", text, re.M)
    ref = "pkg:deb/debian/log4cplus@%s?arch=source&distro=%s" % (urllib.parse.quote(version, safe=""), distro())
    return {
        "type": "library",
        "bom-ref": ref,
        "supplier": {"name": "Debian"},
        "name": "log4cplus",
        "version": version,
        "description": "compiled as a static library from Debian's source package (cmake/StaticLog4cplus.cmake)",
        "purl": ref,
        "hashes": [{"alg": "SHA-256", "content": archive.group(1)}],
        "properties": [{"name": "tesskit:source-archive", "value": archive.group(2)}],
    }


def main():
    out, version, source, compiler, dsc = sys.argv[1:6]
    epoch = output(os.path.join(source, "package", "dist", "source-date-epoch.sh"), source)
    files = [os.path.realpath(output(compiler, "-print-file-name=" + name)) for name in RUNTIME]
    files += [os.path.realpath(path) for path in sys.argv[6:]]
    arch = output("dpkg", "--print-architecture")
    components = debian_components(files, arch) + [log4cplus_component(dsc)]
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "timestamp": when,
            "component": {
                "type": "application",
                "bom-ref": "tesskit@" + version,
                "name": "tesskit",
                "version": version,
                "description": "tessgate, tessworker, tessport, tesscheck and tesskit_setup, linked fully static",
            },
        },
        "components": components,
        "dependencies": [{"ref": "tesskit@" + version, "dependsOn": [c["bom-ref"] for c in components]}],
    }
    with open(out + ".new", "w") as f:
        json.dump(bom, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(out + ".new", out)


main()
