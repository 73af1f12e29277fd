#!/usr/bin/env python3
"""Writes the wheels of the castbridge Python package, with the standard library only.

    build_wheels.py OUT_DIR [--x86_64 EXECUTABLE] [--aarch64 EXECUTABLE]
                    [--windows-x86_64 EXECUTABLE]
                    [--licenses-x86_64 DIR] [--licenses-aarch64 DIR]
                    [--licenses-windows-x86_64 DIR]

Always writes castbridge-VERSION-py3-none-any.whl (no executable: its users pass binary=),
and for each executable given castbridge-VERSION-py3-none-manylinux_2_17_ARCH.whl with it as
castbridge/bin/castbridge (mode 0755), or for Windows castbridge-VERSION-py3-none-win_amd64.whl
with it as castbridge/bin/castbridge.exe. The executables are static, so any glibc Linux of that
architecture runs them. VERSION is the project's VERSION file. The bytes are reproducible:
entries in a fixed order, times from SOURCE_DATE_EPOCH (or 1980-01-01), fixed modes.
Every wheel carries the project's LICENSE in its .dist-info/licenses/; a platform wheel also
carries there the files of the directory given for it: the licence texts of what its executable
links in. Prints the path of each wheel written.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import os
import re
import sys
import time
import zipfile
from typing import List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_DIR = os.path.join(HERE, "castbridge")
VERSION_FILE = os.path.join(HERE, "..", "..", "VERSION")
LICENSE_FILE = os.path.join(HERE, "..", "..", "LICENSE")
NAME = "castbridge"

# Per platform (the option's name): the executable's format and machine number, so that swapped
# executables are caught here, not by a user; the wheel's tag; the name inside the package.
PLATFORMS = {
    "x86_64": ("elf", 62, "manylinux_2_17_x86_64", "castbridge"),
    "aarch64": ("elf", 183, "manylinux_2_17_aarch64", "castbridge"),
    "windows-x86_64": ("pe", 0x8664, "win_amd64", "castbridge.exe"),
}

SUMMARY = "Discover Google Cast receivers and control one through the castbridge executable"
EARLIEST_ZIP_TIME = 315532800  # 1980-01-01, the first instant a zip entry can carry
# The executable links in OpenSSL, glibc and libstdc++ statically; on Windows OpenSSL,
# libstdc++ and the MinGW-w64 runtime.
PLATFORM_LICENSE = "Apache-2.0 AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"
WINDOWS_LICENSE = "Apache-2.0 AND GPL-3.0-or-later WITH GCC-exception-3.1 AND ZPL-2.1 AND MIT"


def read_version() -> str:
    with open(VERSION_FILE, encoding="utf-8") as f:
        version = f.read().strip()
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)*([a-z0-9.+-]*)", version):
        sys.exit(f"build_wheels: VERSION holds {version!r}, not a version")
    return version


def zip_time() -> Tuple[int, int, int, int, int, int]:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    seconds = int(epoch) if epoch else EARLIEST_ZIP_TIME
    return time.gmtime(max(seconds, EARLIEST_ZIP_TIME))[:6]


def package_files(version: str) -> List[Tuple[str, bytes]]:
    files = []
    for directory, subdirs, names in os.walk(PACKAGE_DIR):
        subdirs[:] = [d for d in subdirs if d not in ("__pycache__", "bin")]
        for name in names:
            if not (name.endswith(".py") or name == "py.typed"):
                continue
            path = os.path.join(directory, name)
            arcname = NAME + "/" + os.path.relpath(path, PACKAGE_DIR).replace(os.sep, "/")
            if arcname == NAME + "/_version.py":
                data = f'__version__ = "{version}"\n'.encode()
            else:
                with open(path, "rb") as f:
                    data = f.read()
            files.append((arcname, data))
    return sorted(files)


def licence_files(directory: Optional[str]) -> List[Tuple[str, bytes]]:
    """The project's LICENSE, then the files of `directory`, as (name, bytes) sorted by name."""
    with open(LICENSE_FILE, "rb") as f:
        files = [("LICENSE", f.read())]
    if directory is not None:
        try:
            names = sorted(n for n in os.listdir(directory) if os.path.isfile(os.path.join(directory, n)))
        except OSError as e:
            sys.exit(f"build_wheels: cannot read the licence directory {directory}: {e}")
        for name in names:
            with open(os.path.join(directory, name), "rb") as f:
                files.append((name, f.read()))
    return files


def metadata(version: str, licence: str, system: str = "POSIX :: Linux") -> bytes:
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    headers = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {version}",
        f"Summary: {SUMMARY}",
        f"License: {licence}",
        "Requires-Python: >=3.9",
        "Classifier: Programming Language :: Python :: 3",
        f"Classifier: Operating System :: {system}",
        "Classifier: Topic :: Multimedia",
        "Classifier: Typing :: Typed",
        "Description-Content-Type: text/markdown",
    ]
    return ("\n".join(headers) + "\n\n" + readme).encode("utf-8")


def wheel_file(tag: str, purelib: bool) -> bytes:
    return (
        "Wheel-Version: 1.0\n"
        "Generator: castbridge build_wheels.py\n"
        f"Root-Is-Purelib: {'true' if purelib else 'false'}\n"
        f"Tag: {tag}\n"
    ).encode()


def record_line(arcname: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}\n"


def check_executable(path: str, arch: str) -> bytes:
    with open(path, "rb") as f:
        data = f.read()
    kind, wanted = PLATFORMS[arch][:2]
    if kind == "pe":
        # "MZ", the PE header's offset at 0x3c, "PE\0\0", the machine, the PE32+ magic 0x20b.
        offset = int.from_bytes(data[0x3C:0x40], "little") if len(data) >= 0x40 else 0
        pe = data[offset : offset + 26]
        if not (
            data[:2] == b"MZ" and len(pe) == 26 and pe[:4] == b"PE\0\0"
            and int.from_bytes(pe[4:6], "little") == wanted
            and int.from_bytes(pe[24:26], "little") == 0x20B
        ):
            sys.exit(f"build_wheels: {path} is not a PE32+ x86-64 Windows executable")
        return data
    if data[:4] != b"\x7fELF" or len(data) < 20:
        sys.exit(f"build_wheels: {path} is not an ELF executable")
    machine = int.from_bytes(data[18:20], "little" if data[5] == 1 else "big")
    if machine != wanted:
        sys.exit(f"build_wheels: {path} is not an {arch} executable (ELF machine {machine})")
    return data


def write_wheel(
    out_dir: str, version: str, arch: Optional[str], exe: Optional[bytes], licences: List[Tuple[str, bytes]]
) -> str:
    tag = f"py3-none-{PLATFORMS[arch][2]}" if arch else "py3-none-any"
    dist_info = f"{NAME}-{version}.dist-info"
    # (name, data, mode): package files sorted, then the metadata with RECORD last.
    entries = [(name, data, 0o644) for name, data in package_files(version)]
    if exe is not None:
        entries.append((f"{NAME}/bin/{PLATFORMS[arch][3]}", exe, 0o755))
        entries.sort()
    entries += [(f"{dist_info}/licenses/{name}", data, 0o644) for name, data in licences]
    windows = arch is not None and PLATFORMS[arch][0] == "pe"
    licence = "Apache-2.0" if exe is None else WINDOWS_LICENSE if windows else PLATFORM_LICENSE
    system = "Microsoft :: Windows" if windows else "POSIX :: Linux"
    entries.append((f"{dist_info}/METADATA", metadata(version, licence, system), 0o644))
    entries.append((f"{dist_info}/WHEEL", wheel_file(tag, exe is None), 0o644))
    record = "".join(record_line(name, data) for name, data, _ in entries)
    record += f"{dist_info}/RECORD,,\n"
    entries.append((f"{dist_info}/RECORD", record.encode(), 0o644))

    path = os.path.join(out_dir, f"{NAME}-{version}-{tag}.whl")
    when = zip_time()
    partial = path + ".partial"
    with zipfile.ZipFile(partial, "w") as whl:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=when)
            info.create_system = 3  # Unix, so that the mode below is read as one
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(info, data, compresslevel=6)
    os.replace(partial, path)
    return path


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir", help="directory for the wheels (made if missing)")
    for arch in PLATFORMS:
        where = "Windows on x86_64" if arch.startswith("windows") else f"{arch} Linux"
        parser.add_argument(f"--{arch}", metavar="EXECUTABLE", help=f"castbridge for {where}")
        parser.add_argument(
            f"--licenses-{arch}", metavar="DIR", help=f"licence texts of what the {arch} executable links in"
        )
    options = parser.parse_args(argv)
    version = read_version()
    # Every executable is checked before anything is written.
    attr = lambda name: name.replace("-", "_")  # noqa: E731
    executables = {
        a: check_executable(getattr(options, attr(a)), a) for a in PLATFORMS if getattr(options, attr(a))
    }
    os.makedirs(options.out_dir, exist_ok=True)
    built = [write_wheel(options.out_dir, version, None, None, licence_files(None))]
    for arch, exe in executables.items():
        texts = licence_files(getattr(options, attr(f"licenses_{arch}")))
        built.append(write_wheel(options.out_dir, version, arch, exe, texts))
    for path in built:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
