#!/usr/bin/env python3
"""Fetches Debian packages of exact versions from the archive, checked
against the archive keyring as apt and debootstrap check them: the suite's
InRelease must carry a good signature of a key in the keyring, each
Packages index must have the hash that InRelease gives it, and each
package the hash that its index gives it.

    fetch-debs.py --mirror URL --suite SUITE --keyring FILE --dest DIR \\
        NAME=VERSION:ARCH...

Writes DIR/NAME_VERSION_ARCH.deb for each (ARCH "all" for the packages of
every architecture) and fails, saying which versions the suite has, when
one is not there.
"""
import argparse
import hashlib
import lzma
import os
import subprocess
import sys
import tempfile
import urllib.request


def fail(message):
    sys.exit(f"fetch-debs: {message}")


def download(url):
    try:
        with urllib.request.urlopen(url, timeout=120) as response:
            return response.read()
    except OSError as err:
        fail(f"cannot fetch {url}: {err}")


def signed_release(mirror, suite, keyring):
    """The text of the suite's InRelease, once gpgv found its signature good."""
    signed = download(f"{mirror}/dists/{suite}/InRelease")
    with tempfile.NamedTemporaryFile(suffix=".InRelease") as file:
        file.write(signed)
        file.flush()
        check = subprocess.run(["gpgv", "--keyring", keyring, "--output", "-", file.name],
                               capture_output=True)
    if check.returncode != 0:
        fail(f"{suite}'s InRelease has no good signature of a key in {keyring}:\n"
             + check.stderr.decode(errors="replace"))
    return check.stdout.decode()


def release_hashes(release):
    """{path: (sha256, size)} from the SHA256 section of a Release text."""
    hashes, inside = {}, False
    for line in release.splitlines():
        if not line.startswith(" "):
            inside = line.strip() == "SHA256:"
            continue
        if inside:
            digest, size, path = line.split()
            hashes[path] = (digest, int(size))
    return hashes


def checked(data, digest, what):
    if hashlib.sha256(data).hexdigest() != digest:
        fail(f"{what} does not have the hash the archive gives it")
    return data


def stanzas(index):
    for block in index.split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if line and not line[0].isspace() and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        if "Package" in fields:
            yield fields


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mirror", required=True)
    parser.add_argument("--suite", required=True)
    parser.add_argument("--keyring", required=True)
    parser.add_argument("--dest", required=True)
    parser.add_argument("wanted", nargs="+", metavar="NAME=VERSION:ARCH")
    args = parser.parse_args()
    mirror = args.mirror.rstrip("/")

    wanted = []
    for item in args.wanted:
        name, _, rest = item.partition("=")
        version, _, arch = rest.rpartition(":")
        if not (name and version and arch):
            fail(f"{item}: give NAME=VERSION:ARCH")
        wanted.append((name, version, arch))

    hashes = release_hashes(signed_release(mirror, args.suite, args.keyring))
    indexes = {}
    for arch in sorted({arch for _, _, arch in wanted}):
        path = f"main/binary-{arch}/Packages.xz"
        if path not in hashes:
            fail(f"{args.suite}'s InRelease lists no {path}")
        data = checked(download(f"{mirror}/dists/{args.suite}/{path}"), hashes[path][0], path)
        indexes[arch] = list(stanzas(lzma.decompress(data).decode()))

    os.makedirs(args.dest, exist_ok=True)
    for name, version, arch in wanted:
        found = [s for s in indexes[arch] if s["Package"] == name]
        match = [s for s in found if s["Version"] == version]
        if not match:
            offered = ", ".join(sorted({s["Version"] for s in found})) or "none"
            fail(f"{args.suite} has no {name} {version} for {arch} (versions there: {offered})")
        stanza = match[0]
        target = os.path.join(args.dest, f"{name}_{version}_{arch}.deb")
        if os.path.exists(target) and \
                hashlib.sha256(open(target, "rb").read()).hexdigest() == stanza["SHA256"]:
            continue
        data = checked(download(f"{mirror}/{stanza['Filename']}"), stanza["SHA256"], stanza["Filename"])
        with open(target + ".part", "wb") as file:
            file.write(data)
        os.replace(target + ".part", target)
        print(f"fetch-debs: {name} {version} ({arch}), {len(data) // 1024} KiB")


if __name__ == "__main__":
    main()
