#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Seeds are small, valid or nearly valid inputs that lead a target past its first checks;
the fuzzer grows the rest. Each file is named after what it shows. Run from anywhere."""
import hashlib
import hmac
import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, name, data):
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (d / name).write_bytes(data)


# fuzz_wire_request: byte 0 = mode (bit 0: signed upload; the rest: piece size, 0 = all),
# byte 1 = where a read error falls (low 7 bits, 0 = none), high bit: 70,000 bytes of
# padding after the input.
def wire(name, mode, fault, text):
    write("fuzz_wire_request", name, bytes([mode, fault]) + text.encode())


wire("get_health", 0, 0, "GET /health HTTP/1.1\r\nHost: h\r\nAuthorization: x\r\n\r\n")
wire("post_json", 0, 0,
     'POST /notebook/open HTTP/1.1\r\nContent-Length: 14\r\nx-orrelwick-run: r1\r\n\r\n{"path":"/x"}\n')
wire("post_json_pieces", 2 * 7, 0,
     'POST /hierarchy/get-node HTTP/1.1\r\ncontent-length: +16\r\n\r\n{"node_id":"ab"}')
wire("chunked", 0, 0, "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
wire("query", 0, 0, "GET /health?x=1 HTTP/1.1\r\n\r\n")
wire("http2", 0, 0, "GET / HTTP/2\r\n\r\n")
wire("no_colon", 0, 0, "GET / HTTP/1.1\r\nbroken\r\n\r\n")
wire("short_body", 0, 0, "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")
wire("too_long", 0, 0, "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n")
wire("read_error", 0, 64, "POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd")
wire("unicode_space", 0, 0, "GET /health HTTP/1.1\u2003\r\nA:\u00a0b\u3000\r\n\r\n")
wire("padded_body", 0, 0x80, "POST /notebook/open HTTP/1.1\r\nContent-Length: 70000\r\n\r\n")
wire("upload_signed_padded", 1, 0x80, "big\nContent-Length: 70001\r\n\r\n")
wire("upload_signed_padded_error", 1 + 2 * 50, 0x80 | 120, "big\nContent-Length: 69990\r\n\r\n")
wire("line_over_cap", 0, 0, "GET /" + "a" * 9000 + " HTTP/1.1\r\n\r\n")
wire("line_at_cap", 2 * 61, 0, "GET /health HTTP/1.1\r\nX: " + "b" * 8184 + "\r\n\r\n")
wire("many_headers", 0, 0, "GET /health HTTP/1.1\r\n" + "h: v\r\n" * 65 + "\r\n")
wire("upload_unsigned", 0, 0, "POST /backup/object/put/k HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
wire("upload_signed", 1, 0, "gen/1/pack\nContent-Length: 5\r\n\r\nhello")
wire("upload_signed_pieces", 1 + 2 * 3, 0, "k\nContent-Length: 20\r\n\r\n01234567890123456789")
wire("upload_signed_short", 1, 0, "k\nContent-Length: 9\r\n\r\nabc")
wire("upload_signed_error", 1, 100, "k\nContent-Length: 40\r\n\r\n" + "z" * 40)

# fuzz_authorization: byte 0 = method, path and clock selector; the rest the header value.
KEY = bytes([0x33]) * 32


def signed(method, path, ts, nonce, digest, declare):
    canonical = "\n".join(["Orrelwick1-HMAC-SHA256", method, path, str(ts), nonce, digest.hex()])
    sig = hmac.new(KEY, canonical.encode(), hashlib.sha256).hexdigest()
    value = f"Orrelwick1-HMAC-SHA256 ts={ts}, nonce={nonce}, sig={sig}"
    if declare:
        value += f", body={digest.hex()}"
    return value


empty = hashlib.sha256(b"").digest()
for name, sel, value in [
    ("good_post_health", 0x00, signed("POST", "/health", 1700000000, "0" * 32, empty, False)),
    ("good_get_health", 0x80, signed("GET", "/health", 1700000000, "ab" * 16, empty, False)),
    ("good_upload", 0x40, signed("POST", "/backup/object/put/a/b", 1700000000, "n1", empty, True)),
    ("skew", 0x05, "Orrelwick1-HMAC-SHA256 ts=1, nonce=a, sig=00"),
    ("extreme_ts", 0x01, "Orrelwick1-HMAC-SHA256 ts=-9223372036854775808, nonce=a, sig=AB"),
    ("plus_ts", 0x02, "Orrelwick1-HMAC-SHA256 ts=+9223372036854775807,nonce=a,sig=ab"),
    ("trailing_comma", 0x00, "Orrelwick1-HMAC-SHA256 ts=1, nonce=a, sig=ab,"),
    ("odd_sig", 0x00, "Orrelwick1-HMAC-SHA256 ts=1, nonce=a, sig=abc"),
    ("short_body", 0x40, "Orrelwick1-HMAC-SHA256 ts=1, nonce=a, sig=ab, body=00"),
    ("lower_scheme", 0x00, "orrelwick1-hmac-sha256 ts=1, nonce=a, sig=ab"),
    ("repeated_key", 0x00, "Orrelwick1-HMAC-SHA256 ts=1, ts=2, nonce=a, nonce=b, sig=ab"),
    ("unknown_key", 0x00, "Orrelwick1-HMAC-SHA256 ts=1, nonce=a, sig=ab, x=y"),
]:
    write("fuzz_authorization", name, bytes([sel]) + value.encode())

# fuzz_json_request: byte 0 picks the field list (0 every type, 1 ListRequest, 2 Confirm,
# 3 OpenNotebook, 4 NodeRef, 5 GetChildren, 6 ListInstances).
for name, sel, text in [
    ("every_type", 0, '{"text":"a","maybe":null,"signed":-5,"count":18446744073709551615,"flag":true}'),
    ("every_type_array", 0, '["a","b",9223372036854775807,0,false]'),
    ("list_empty", 1, "{}"),
    ("list_prefix", 1, '{"prefix":"gen/"}'),
    ("confirm", 2, '{"session_id":"s","client_confirmation":"c","extra":[1,{"a":2}]}'),
    ("open", 3, ' {"path":"/home/u/n.orrelwick"} \n'),
    ("node_ref_duplicate", 4, '{"node_id":"a","node_id":"b"}'),
    ("children_null", 5, '{"parent_id":null}'),
    ("instances_wrong_type", 6, '{"page_id":5}'),
    ("trailing", 6, '{"page_id":"p"} x'),
    ("escapes", 3, '{"path":"\\u00e9\\ud83d\\ude00\\n"}'),
    ("deep", 3, "[" * 3000 + "]" * 3000),
    ("float", 0, '{"text":"a","maybe":"m","signed":1e3,"count":-1,"flag":1}'),
]:
    write("fuzz_json_request", name, bytes([sel]) + text.encode())

# fuzz_credential
for name, text in [
    ("ipv4", "ORPR01-1RRK4DSE-60Q30BHH-78VK6D1N-0FB6VM48-6Q0WMFRJ-HK7ASMFK-3B4M2RR9-DCGF8HDE-"
             "GGM5QG43-5NS20001-081G8186-0W40J2GB-1G6GW3RG-2491650N-2RBHG68T-3CE1T7GZ-8E6PP000"),
    ("ipv6", "ORPR01-10X3MC9T-6WSK8D83-TSPX121N-R753Y4MC-STPD3WRT-S50P62BB-43T4BBM4-51DW10SD-"
             "E8800082-0C20A1G7-104GM2RC-1M70Y7KQ-P0000000"),
    ("ipv4_lower_spaced", " orpr01-1rrk4dse 60q30bhh 78vk6d1n 0fb6vm48 6q0wmfrj hk7asmfk 3b4m2rr9 "
             "dcgf8hde ggm5qg43 5ns20001 o81g8186 0w40j2gb 1g6gw3rg 2491650n 2rbhg68t 3ce1t7gz 8e6pp000\n"),
    ("code", "ORPS1-04HMA-SW9DT"),
    ("code_bare", "ZZZZZZZZOW"),
    ("code_aliases", "orps1-o4hma-sw9dt"),
    ("prefix_only", "ORPR01-"),
    ("other_version", "ORPR02-00000000"),
]:
    write("fuzz_credential", name, text)

# fuzz_rich_text: byte 0 picks the extractor (0 canvas, 1 dataset cells, 2 picture).
deep = '{"type":"doc","content":[' + '{"type":"p","content":[' * 300 + \
       '{"type":"text","text":"deep"}' + "]}" * 300 + "]}"
for name, sel, text in [
    ("doc", 0, '{"type":"doc","content":[{"type":"heading","content":[{"type":"text","text":"Title"}]},'
               '{"type":"paragraph","content":[{"type":"text","text":"body "},'
               '{"type":"numFmt","attrs":{"raw":"1,5"}}]}]}'),
    ("doc_deep", 0, deep),
    ("doc_not_doc", 0, '{"type":"page","content":[]}'),
    ("doc_array", 0, "[1,2,3]"),
    ("cells", 1, '{"a":"text","b":12.5,"c":true,"d":null,"e":[1],"f":{"x":1},"g":"' + "\u00e9" * 1200 + '"}'),
    ("cells_blank", 1, '{"a":"  \\u2003 ","b":0,"c":-0.0,"d":1e400}'),
    ("picture", 2, '{"caption":"A cat","alt":"cat on a mat","other":1}'),
    ("picture_numbers", 2, '{"caption":5,"alt":" "}'),
    ("invalid_utf8", 0, b'{"type":"doc","content":[{"type":"text","text":"\xff"}]}'.decode("latin-1")),
]:
    data = text.encode("latin-1") if name == "invalid_utf8" else text.encode()
    write("fuzz_rich_text", name, bytes([sel]) + data)

# fuzz_manifest
for name, text in [
    ("written", '{\n  "format": "orrelwick",\n  "format_version": "0.18.0",\n  "notebook_id": '
                '"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",\n  "created_at": 1700000000,\n'
                '  "created_by": "orrelwick-svc-file/0.9.2"\n}'),
    ("array", '["orrelwick","0.19.0-rc.1+build.5","id",-1,"me"]'),
    ("unknown_member", '{"format":"orrelwick","format_version":"1.0.0","notebook_id":"i",'
                       '"created_at":0,"created_by":"x","extra":{"a":[1,2]}}'),
    ("duplicate", '{"format":"a","format":"b","format_version":"0.1.0","notebook_id":"i",'
                  '"created_at":0,"created_by":"x"}'),
    ("escapes", '{"format":"\\u006frrelwick","format_version":"0.18.0","notebook_id":"\\ud83d\\ude00",'
                '"created_at":-9223372036854775808,"created_by":"\\"\\\\\\n\\u0000"}'),
    ("semver", "1.2.3-alpha.1+001"),
    ("big_number", '{"format":"a","format_version":"0.1.0","notebook_id":"i",'
                   '"created_at":9223372036854775808,"created_by":"x"}'),
]:
    write("fuzz_manifest", name, text)

# fuzz_marker
for name, text in [
    ("written", '{\n  "format_version": 1,\n  "destination_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7"\n}'),
    ("array", '[1,"7c9e6679-7425-40de-944b-e07fc1f90ae7"]'),
    ("newer", '{"format_version":2,"destination_id":"x"}'),
    ("wrong_type", '{"format_version":"1","destination_id":"x"}'),
    ("negative", '{"format_version":-1,"destination_id":"x"}'),
    ("huge", '{"format_version":4294967297,"destination_id":"x"}'),
    ("extra", '{"destination_id":"\\u00e9","format_version":1,"other":null}  '),
]:
    write("fuzz_marker", name, text)

# fuzz_object_key: byte 0 picks the route prefix (put, get, head, delete).
for name, sel, key in [
    ("plain", 0, "generations/1/pack-00.bin"),
    ("tilde", 1, "a~b/c_d.e-f"),
    ("dot_dot", 2, "a/../b"),
    ("dot", 3, "./a"),
    ("absolute", 0, "/etc/passwd"),
    ("trailing", 1, "a/"),
    ("empty_segment", 2, "a//b"),
    ("drive", 3, "C:/x"),
    ("percent", 0, "a%2e%2e/b"),
    ("backslash", 1, "a\\b"),
    ("nul", 2, "a\0b"),
    ("unicode", 3, "caf\u00e9"),
    ("dots", 0, "..."),
]:
    write("fuzz_object_key", name, bytes([sel]) + key.encode())

# fuzz_notebook_db: whole database files, built by the migration scripts (small pages keep
# them small): the current schema empty and with a few nodes, an older one that is migrated,
# the read-only next version, and two schemas that are not the host's.
import sqlite3
import tempfile

MIGRATIONS = pathlib.Path(__file__).resolve().parent.parent / "svc-file" / "migrations"


def notebook_db(name, version, extra="", user_version=None):
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "notebook.db"
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA page_size = 512")
        for step in sorted(MIGRATIONS.glob("*.up.sql"))[:version]:
            db.executescript(step.read_text())
            db.execute("PRAGMA legacy_alter_table = OFF")
        db.executescript(extra)
        db.execute(f"PRAGMA user_version = {version if user_version is None else user_version}")
        db.execute("VACUUM")
        db.close()
        write("fuzz_notebook_db", name, path.read_bytes())


NODES = (
    "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES "
    "('00000000-0000-7000-8000-000000000001', 'notebook', NULL, 'Book', '80', 1, 1), "
    "('00000000-0000-7000-8000-000000000002', 'page', '00000000-0000-7000-8000-000000000001', "
    "'Page', '80', 1, 1);"
)
notebook_db("current_empty", 18)
notebook_db("current_nodes", 18, NODES)
notebook_db("older_nodes", 17, NODES)
notebook_db("next_read_only", 18, NODES, user_version=19)
notebook_db("extra_view", 18, "CREATE VIEW spy AS SELECT 1;")
notebook_db("nodes_recursive_view", 18,
            "PRAGMA foreign_keys = OFF; DROP TABLE nodes; CREATE VIEW nodes AS "
            "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n AS id FROM r;")

# fuzz_control_line: one request line of the control socket, without its line feed.
for name, line in [
    ("clients", b"clients"),
    ("revoke_id8", b"revoke 1a2b3c4d"),
    ("revoke_name", "revoke ann's laptop".encode()),
    ("rotate", b"rotate-secret"),
    ("pair", b"pair"),
    ("control_char", "revoke \u00e9\u0001".encode()),
]:
    write("fuzz_control_line", name, line)
