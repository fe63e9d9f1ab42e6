#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/, one file per input.

    make_seeds.py OUT [--data DIR]

Seeds come from the repository's test data (tests/data: URL, IDNA, SemVer, RFC 3339, minisign
and ZIP corpora) and the start page, plus a few inputs written here for the formats that have
no test data of their own (manifests, settings, grants, page commands, frames, entry lists).
Each target's input format is described at the top of its source file in fuzz/.
"""
import argparse
import hashlib
import io
import json
import pathlib
import struct
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def write(out, target, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    folder = out / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def strings(path, key):
    for item in json.loads(path.read_text(encoding="utf-8")):
        if isinstance(item, dict) and isinstance(item.get(key), str):
            yield item


def frame(kind, payload):
    return bytes([3]) + struct.pack("<QI", kind, len(payload)) + payload


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out", type=pathlib.Path)
    parser.add_argument("--data", type=pathlib.Path, default=ROOT / "tests" / "data")
    args = parser.parse_args()
    out, data = args.out, args.data
    if not data.is_dir():
        raise SystemExit(f"no test data in {data}")

    # update-state.json as the guard and the shell write it, and the guard's channel.
    for text, line, channel in (
            ('{"failedVersion":"0.2.0","noticePending":true}\n', "started 4242", "fd:3"),
            ('{"failedVersion":"v1.0.0-rc.1+b.2"}', "painted", "path:\\\\.\\pipe\\k"),
            ('{"noticePending":false,"x":[1,{"y":null}]}', "painted\r", "fd:2"),
            ("", "started 0", "")):
        write(out, "update_state_fuzz", f"{text}\0{line}\0{channel}")
    wpt = data / "whatwg-url-wpt"
    for t in strings(wpt / "urltestdata.json", "input"):
        base = t.get("base")
        write(out, "url_fuzz", t["input"] + ("\0" + base if base else ""))
        write(out, "text_fuzz", t["input"])
        write(out, "assets_fuzz", "korvaset://localhost/" + t["input"])
    for name in ("IdnaTestV2.json", "toascii.json"):
        for t in strings(wpt / name, "input"):
            write(out, "host_fuzz", t["input"])

    semver = json.loads((data / "semver" / "semver_validity.json").read_text(encoding="utf-8"))
    for t in semver:
        write(out, "semver_fuzz", t["v"])
    precedence = json.loads((data / "semver" / "semver_precedence.json").read_text(encoding="utf-8"))
    for a, b in zip(precedence[::2], precedence[1::2]):
        write(out, "semver_fuzz", f"{a['a']}\n{a['b']}\n{b['b']}")

    for name in ("date-time.json", "date.json", "time.json"):
        for group in json.loads((data / "rfc3339-datetime" / name).read_text(encoding="utf-8")):
            for t in group["tests"]:
                if isinstance(t["data"], str):
                    write(out, "rfc3339_fuzz", t["data"])

    vectors = data / "minisign" / "vectors"
    for case in json.loads((vectors / "cases.json").read_text(encoding="utf-8")):
        parts = [(vectors / case[k]).read_bytes() for k in ("pub", "sig", "msg")]
        write(out, "minisign_fuzz", b"\0".join(parts))

    for path in sorted((data / "zip-slip").rglob("*.zip")):
        write(out, "zip_fuzz", path.read_bytes())
    for entries in [{"setup.exe": b"MZ", "lib/": None, "lib/x.dll": b"dll", "docs\\a.txt": b"a"},
                    {"Korvaset-0.2.0-installer.msi": b"\xd0\xcf\x11\xe0"}]:
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as z:
            for name, content in entries.items():
                if content is None:
                    z.mkdir(name) if hasattr(z, "mkdir") else z.writestr(name, b"")
                else:
                    z.writestr(name, content)
        write(out, "zip_fuzz", buffer.getvalue())
    for item in json.loads((data / "zip-slip" / "index.json").read_text(encoding="utf-8")):
        names = [e["name"] for e in item["entries"]]
        for name in names:
            write(out, "entry_path_fuzz", name)
        write(out, "zip_entries_fuzz", "\n".join("f" + n + "\tdata" for n in names))

    # The start page and the icons: real files for the sniffer and the asset resolver.
    for path in sorted((ROOT / "basla").rglob("*")) + sorted((ROOT / "icons").glob("*.png")):
        if path.is_file():
            write(out, "sniff_fuzz", path.read_bytes()[:4096])
    for path in sorted((ROOT / "basla").rglob("*")):
        if path.is_file():
            rel = path.relative_to(ROOT / "basla").as_posix()
            write(out, "assets_fuzz", "korvaset://localhost/" + rel)
            write(out, "assets_fuzz", "http://korvaset.localhost/" + rel + "?q=1#x")

    # Formats without test data of their own.
    for pattern, text in [("https://*", "https://app.korvaset.test/a"), ("mailto:*", "mailto:x"),
                          ("main", "main"), ("[!a-c]?\\*x*", "d\u00e9*xyz"), ("*.[ch]", "a.c")]:
        write(out, "glob_fuzz", pattern + "\0" + text)
    for name in ["setup.exe", "dir/../setup.exe", "a\\b\\c.dll", "CON.txt", "a/./b/", "../x"]:
        write(out, "entry_path_fuzz", name)
    write(out, "zip_entries_fuzz", "fsetup.exe\tMZ\ndlib/\nflib/x.dll\tdll\nmdocs/readme.txt\thi")
    write(out, "zip_entries_fuzz", "fsetup.exe\tMZ\nlevil\t/etc/passwd")
    write(out, "zip_entries_fuzz", "csetup.exe\tMZ\nesecret\tx\nbbad\tcrc\nsfifo")

    platform = {"url": "https://dl.korvaset.test/Korvaset-0.2.0.exe", "signature": "dW50cnVzdGVk"}
    manifests = [
        {"version": "v0.2.0", "notes": "Yenilikler", "pub_date": "2024-05-01T10:00:00Z",
         "platforms": {"linux-x86_64": platform, "windows-x86_64-nsis": platform}},
        {"version": "0.2.0-beta.1+b7", "url": platform["url"], "signature": "c2ln"},
        {"name": "v1.0.0", "platforms": None, "url": platform["url"], "signature": "c2ln"},
        {"version": "0.0.9", "platforms": {"windows-x86_64-msi": platform}},
    ]
    for m in manifests:
        write(out, "manifest_fuzz", json.dumps(m))
    settings = [
        {"endpoints": ["https://korvaset.com/indir/masaustu.json"], "pubkey": "dW50cnVzdGVk",
         "windows": {"installMode": "passive", "installerArgs": ["/S"]}},
        {"endpoints": ["http://127.0.0.1:8080/{{target}}/{{current_version}}"],
         "dangerousInsecureTransportProtocol": True, "dangerousAcceptInvalidCerts": True,
         "requireSignedVersion": True, "allowDowngrades": False},
    ]
    for s in settings:
        write(out, "settings_fuzz", json.dumps(s))

    write(out, "permissions_fuzz", "g\tcore:default\tmain\t1\t\n"
          "c\tplugin:app|version\tmain\t1\tkorvaset://localhost\n"
          "c\tplugin:window|title\tother\t1\tkorvaset://localhost")
    write(out, "permissions_fuzz", "g\topener:default\tma*\t0\thttps://*.korvaset.com/*\n"
          "g\topener:deny-open-url\tmain\t0\thttps://*\n"
          "c\tplugin:opener|open_url\tmain\t0\thttps://app.korvaset.com/x")
    local = "test://localhost"
    for command, body in [("plugin:app|version", ""), ("plugin:window|title", '{"label":"main"}'),
                          ("plugin:opener|open_url", '{"url":"https://example.org/"}'),
                          ("plugin:opener|open_url", '{"url":"file:///etc/passwd","with":"sh"}'),
                          ("plugin:dialog|message", '{"message":"Merhaba","buttons":["Evet","Hayır"]}'),
                          ("plugin:dialog|message", '{"message":1,"kind":"warning"}')]:
        write(out, "page_commands_fuzz", f"{command}\n{local}\nmain\n{body}")
    write(out, "page_commands_fuzz", "plugin:app|version\nhttps://evil.example\nmain\n{}")

    cwd = "/home/kullanıcı".encode()
    for kind, payload in [(1543, cwd + b"\0/usr/bin/korvaset\0--x=1\0c d"),
                          (1542, cwd + b"|/usr/bin/korvaset|a\0ignored"),
                          (1543, b""), (7, b"unknown kind")]:
        write(out, "instance_fuzz", frame(kind, payload))


if __name__ == "__main__":
    main()
