"""File attachments: target paths, the "$FILE" list and the files' bytes."""

import ctypes
import hashlib
import os

import pytest

from conftest import build_db, doc, export_all, item


def attachment(filename, host=0, content="data", name="$FILE", **extra):
    entry = {"name": name, "type": "attachment", "filename": filename, "host": host, **extra}
    if "content_hex" not in extra and "content_file" not in extra and "object" not in extra:
        entry["content"] = content
    return entry


def flush_stdout():
    ctypes.CDLL(None).fflush(None)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    return tmp_path


def files(db, cache):
    return export_all(db, cache=cache)


def test_cache_folder_forms(make_db, in_tmp):
    db = make_db({"notes": [doc(attachment("report.pdf", content="PDF"))]})
    assert files(db, "out/")[0]["$FILE"] == ["file://./out/0.pdf"]
    assert (in_tmp / "out" / "0.pdf").read_bytes() == b"PDF"
    assert files(db, "out")[0]["$FILE"] == ["file://./out0.pdf"]
    assert (in_tmp / "out0.pdf").exists()
    absolute = f"{in_tmp}/out/"
    assert files(db, absolute)[0]["$FILE"] == [f"file://./{absolute}0.pdf"]
    assert files(db, "")[0]["$FILE"] == ["file://./0.pdf"]
    assert (in_tmp / "0.pdf").exists()


@pytest.mark.parametrize(
    "stored, host, expected",
    [
        ("report.pdf", 0, "0.pdf"),
        ("report.pdf", 0x0600, "e0"),
        ("report.pdf", 0x0700, "report.pdf"),
        ("report.pdf", 0x1701, "report.pdf"),  # only 0x0F00 of the host word counts
        ("noext", 0, "0"),
        ("trailing.", 0, "0."),
        ("a.tar.gz", 0, "0.gz"),
        ("nine.123456789", 0, "0.123456789"),
        ("ten.1234567890", 0, "0"),
        ("dir.d/name", 0, "0"),  # an extension holding a separator is left off
    ],
)
def test_names_by_host_type_and_extension(make_db, in_tmp, stored, host, expected):
    db = make_db({"notes": [doc(attachment(stored, host=host))]})
    assert files(db, "out/")[0]["$FILE"] == [f"file://./out/{expected}"]
    assert (in_tmp / "out" / expected).read_bytes() == b"data"


@pytest.mark.parametrize("stored, expected", [
    ("../../x", "x"), ("/etc/x", "x"), ("a\\..\\..\\y", "y"), ("..", "0."), ("sub/", "0"),
    ("./.", "0."), ("evil/../../.bashrc", ".bashrc"),
])
def test_stored_names_never_leave_the_cache_folder(make_db, in_tmp, stored, expected):
    db = make_db({"notes": [doc(attachment(stored, host=0x0700))]})
    assert files(db, "out/")[0]["$FILE"] == [f"file://./out/{expected}"]
    assert sorted(os.listdir(in_tmp / "out")) == [expected]
    assert sorted(os.listdir(in_tmp)) == ["out", "test.nsf", "test.nsf.json"]


def test_numbers_run_across_documents_and_skip_stored_names(make_db, in_tmp):
    db = make_db({"notes": [
        doc(attachment("a.txt"), attachment("b.txt")),
        doc(attachment("same.txt", host=0x0700), attachment("same.txt", host=0x0700),
            attachment("c.txt", host=0x0600), attachment("d.txt")),
    ]})
    docs = files(db, "out/")
    assert docs[0]["$FILE"] == ["file://./out/0.txt", "file://./out/1.txt"]
    # The second "same.txt" would overwrite the first: it gets the next number.
    assert docs[1]["$FILE"] == ["file://./out/same.txt", "file://./out/2.txt",
                                "file://./out/e3", "file://./out/4.txt"]


def contents(in_tmp, references):
    return [(in_tmp / ref[len("file://./"):]).read_bytes().decode() for ref in references]


@pytest.mark.parametrize("notes, expected", [
    # A stored name that a generated name took, and the other way round.
    ([[attachment("r.pdf", content="gen")], [attachment("0.pdf", 0x0700, "stored")]],
     [["0.pdf"], ["1.pdf"]]),
    ([[attachment("0.pdf", 0x0700, "stored")], [attachment("r.pdf", content="gen")]],
     [["0.pdf"], ["1.pdf"]]),
    ([[attachment("e0", 0x0700, "stored")], [attachment("r.pdf", 0x0600, "gen")]],
     [["e0"], ["e1"]]),
    # One stored name in two documents.
    ([[attachment("same.txt", 0x0700, "one")], [attachment("same.txt", 0x0700, "two")]],
     [["same.txt"], ["0.txt"]]),
    ([[attachment("1.txt", 0x0700, "one"), attachment("x.txt", content="two"),
       attachment("y.txt", content="three")]],
     [["1.txt", "0.txt", "2.txt"]]),
])
def test_every_target_path_is_used_once_per_run(make_db, in_tmp, notes, expected):
    db = make_db({"notes": [doc(*attachments) for attachments in notes]})
    docs = files(db, "out/")
    assert [[ref.rsplit("/", 1)[1] for ref in d["$FILE"]] for d in docs] == expected
    for d, attachments in zip(docs, notes):
        assert contents(in_tmp, d["$FILE"]) == [a["content"] for a in attachments]
    assert sorted(os.listdir(in_tmp / "out")) == sorted(sum(expected, []))


@pytest.mark.parametrize("items", [None, ["$FILE"]])
@pytest.mark.parametrize("before", [
    attachment("low.txt", name="$file", content="not this one"),
    attachment("mixed.txt", name="$File", content="not this one"),
    item("$File", "text", "a text"),
    item("$FILE", "number", 1),
])
def test_the_lookup_finds_the_item_being_converted(make_db, in_tmp, captured, before, items):
    db = make_db({"notes": [doc(before, attachment("up.txt", content="mine"),
                                attachment("up2.txt", content="mine too"))]})
    d = export_all(db, cache="out/", items=items)[0]
    flush_stdout()
    assert d["$FILE"] == ["file://./out/0.txt", "file://./out/1.txt"]
    assert contents(in_tmp, d["$FILE"]) == ["mine", "mine too"]
    assert captured.read() == ("", "")


@pytest.mark.parametrize("earlier", ["link to a file", "dangling link", "plain file"])
def test_a_link_at_the_target_is_never_written_through(make_db, in_tmp, earlier):
    outside = in_tmp / "outside.txt"
    target = in_tmp / "out" / "0.txt"
    if earlier == "link to a file":
        outside.write_text("keep")
        target.symlink_to(outside)
    elif earlier == "dangling link":
        target.symlink_to(outside)
    else:
        target.write_text("an earlier run")
    db = make_db({"notes": [doc(attachment("a.txt", content="new"))]})
    assert files(db, "out/")[0]["$FILE"] == ["file://./out/0.txt"]
    assert not target.is_symlink()
    assert target.read_text() == "new"
    if earlier == "link to a file":
        assert outside.read_text() == "keep"
    elif earlier == "dangling link":
        assert not outside.exists()
    assert os.listdir(in_tmp / "out") == ["0.txt"]


def test_bytes_are_written_exactly(make_db, in_tmp):
    blob = bytes(range(256)) * 300
    (in_tmp / "src.bin").write_bytes(blob)
    db = make_db({"notes": [doc(attachment("x.bin", content_hex=blob.hex()),
                                attachment("y.bin", content_file=str(in_tmp / "src.bin")),
                                attachment("empty.bin", content=""))]})
    assert len(files(db, "out/")[0]["$FILE"]) == 3
    assert (in_tmp / "out" / "0.bin").read_bytes() == blob
    assert (in_tmp / "out" / "1.bin").read_bytes() == blob
    assert (in_tmp / "out" / "2.bin").read_bytes() == b""


def test_failed_extraction_keeps_the_others(make_db, in_tmp, captured, monkeypatch):
    db = make_db({"notes": [doc(attachment("1.a"), attachment("2.b"), attachment("3.c"))]})
    monkeypatch.setenv("NOTES_FAULTS", "NSFNoteExtractFile@2=0x0115")
    docs = files(db, "out/")
    flush_stdout()
    out, err = captured.read()
    assert docs[0]["$FILE"] == ["file://./out/0.a", "file://./out/2.c"]
    assert out == "FAILED to extract attachment 'out/1.b'\n"
    assert err.splitlines() == ["ERROR: Quandrilax API: Unable to write the attachment file"]


def test_missing_folder_fails_each_extraction(make_db, in_tmp, captured):
    db = make_db({"notes": [doc(attachment("a.txt"))]})
    assert "$FILE" not in files(db, "nowhere/")[0]
    flush_stdout()
    out, err = captured.read()
    assert out == "FAILED to extract attachment 'nowhere/0.txt'\n"


def test_a_folder_at_the_target_fails_that_extraction_and_leaves_nothing(make_db, in_tmp, captured):
    (in_tmp / "out" / "0.txt").mkdir()
    db = make_db({"notes": [doc(attachment("a.txt"), attachment("b.txt", content="b"))]})
    assert files(db, "out/")[0]["$FILE"] == ["file://./out/1.txt"]
    flush_stdout()
    out, err = captured.read()
    assert out == "FAILED to extract attachment 'out/0.txt'\n"
    assert err.startswith("ERROR: Quendrilax: unable to move the attachment into place: ")
    assert sorted(os.listdir(in_tmp / "out")) == ["0.txt", "1.txt"]
    assert (in_tmp / "out" / "1.txt").read_text() == "b"


def test_objects_that_are_not_files_yield_nothing_but_count(make_db, in_tmp, captured):
    db = make_db({"notes": [doc(
        attachment("notfile.txt", object_type=1),
        attachment("wrongclass.txt", object_class=2),
        attachment("missing.txt", object="missing"),
        attachment("good.txt"),
    )]})
    d = files(db, "out/")[0]
    assert d["$FILE"] == ["file://./out/0.txt"]  # the fourth, found by its rank
    assert os.listdir(in_tmp / "out") == ["0.txt"]
    assert captured.err_lines() == ["ERROR: Quandrilax API: Object does not exist"]


def test_item_names(make_db, in_tmp):
    db = make_db({"notes": [
        doc(attachment("lower.txt", name="$File")),  # not "$FILE": neither extracted nor counted
        doc(attachment("a.txt", content="a"), attachment("longer.txt", name="$FILEX", content="x")),
    ]})
    docs = files(db, "out/")
    assert set(docs[0]) == {"__NoteId", "__UNID", "__ModifyDate"}
    # "$FILEX" qualifies; the lookup under its own name finds it, and its reference joins
    # the list under "$FILE".
    assert docs[1]["$FILE"] == ["file://./out/0.txt", "file://./out/1.txt"]
    assert docs[1]["$FILEX"] is docs[1]["$FILE"]
    assert contents(in_tmp, docs[1]["$FILE"]) == ["a", "x"]


def test_longer_name_shares_the_list(make_db, in_tmp):
    db = make_db({"notes": [doc(attachment("a.txt", content="a"),
                                attachment("c.txt", name="$FILE2", content="c"),
                                attachment("b.txt", content="b"))]})
    # Each reference reads its own item's bytes, whatever the names around it.
    d = files(db, "out/")[0]
    assert d["$FILE"] == ["file://./out/0.txt", "file://./out/1.txt", "file://./out/2.txt"]
    assert d["$FILE2"] is d["$FILE"]
    assert contents(in_tmp, d["$FILE"]) == ["a", "c", "b"]


def test_no_cache_folder(make_db, in_tmp, captured):
    db = make_db({"notes": [doc(attachment("a.txt"), attachment("b.txt"))]})
    assert "$FILE" not in export_all(db)[0]
    assert os.listdir(in_tmp / "out") == []
    export_all(db, items=["$FILE"])
    assert captured.err_lines() == [
        "WARNING: Quendrilax: could not extract item data for item '$FILE'"] * 2


def test_text_under_file_is_not_appended_to(make_db, in_tmp, captured):
    db = make_db({"notes": [doc(attachment("x.txt", name="$FILEX"), item("$FILE", "text", "t"),
                                attachment("a.txt"))]})
    d = files(db, "out/")[0]
    flush_stdout()
    # The last attachment starts a new list in place of the text.
    assert captured.read() == ("", "")
    assert d["$FILEX"] == ["file://./out/0.txt"]
    assert d["$FILE"] == ["file://./out/1.txt"]


def test_truncated_file_object_yields_nothing(make_db, in_tmp):
    db = make_db({"notes": [doc(attachment("real.txt")),  # object 1
                            doc({"name": "$FILE", "type": 3, "hex": "0000010000"}),
                            doc({"name": "$FILE", "type": 3,
                                 "hex": "00000100000050000000" + "00" * 24 + "6162"})]})
    docs = files(db, "out/")
    assert "$FILE" not in docs[1]
    # A stored name longer than the data: only the bytes present are read.
    assert docs[2]["$FILE"] == ["file://./out/1"]


def test_legacy_stored_names_keep_their_bytes_and_are_used_once(make_db, in_tmp):
    legacy = b"r\xe9sum\xe9.pdf"
    stored = {"name": "$FILE", "type": "attachment", "filename_hex": legacy.hex(), "host": 0x0700}
    db = make_db({"notes": [doc(dict(stored, content="first")), doc(dict(stored, content="second"))]})
    docs = files(db, "out/")
    first = os.fsencode(docs[0]["$FILE"][0])
    assert first == b"file://./out/" + legacy
    assert docs[1]["$FILE"] == ["file://./out/0.pdf"]
    assert (in_tmp / "out" / os.fsdecode(legacy)).read_text() == "first"
    assert (in_tmp / "out" / "0.pdf").read_text() == "second"


@pytest.mark.parametrize("stored, host, content, expected", [
    (b"Contract 2019 signed.pdf", 0, "PDF", "0.pdf"),
    (b"scan.png", 0x0600, "", "e0"),
    (b"report.pdf", 0x0700, "x" * 5000, "report.pdf"),
    (b"../../etc/passwd", 0x0700, "p", "passwd"),     # the file is named safely, the name kept
    (b"r\xe9sum\xe9.pdf", 0, "legacy", "0.pdf"),      # bytes that are not UTF-8, exactly
])
def test_references_carry_the_stored_name_and_size(make_db, in_tmp, stored, host, content, expected):
    db = make_db({"notes": [doc({"name": "$FILE", "type": "attachment", "filename_hex": stored.hex(),
                                 "host": host, "content": content})]})
    reference, = files(db, "out/")[0]["$FILE"]
    assert reference == f"file://./out/{expected}" and isinstance(reference, str)
    assert type(reference.stored_name) is bytes and reference.stored_name == stored
    assert type(reference.size) is int and reference.size == len(content)


def test_size_is_the_file_objects_own(make_db, in_tmp):
    # A second file object for the first note's object, recording 70,000 bytes.
    fixed = ("0000" "01000000" "0100" "0000" "0000" "0000" + (70000).to_bytes(4, "little").hex()
             + "00" * 16)
    db = make_db({"notes": [doc(attachment("real.txt", content="four")),
                            doc({"name": "$FILE", "type": 3, "hex": fixed + "7a"})]})
    docs = files(db, "out/")
    assert docs[0]["$FILE"][0].size == 4
    assert docs[1]["$FILE"][0].size == 70000 and docs[1]["$FILE"][0].stored_name == b"z"


def test_references_pickle_and_copy_as_plain_text(make_db, in_tmp):
    import copy
    import pickle

    import Quendrilax

    db = make_db({"notes": [doc(attachment("a.txt"))]})
    reference = files(db, "out/")[0]["$FILE"][0]
    again = [pickle.loads(pickle.dumps(reference, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    again += [copy.copy(reference), copy.deepcopy(reference), str(reference)]
    assert all(type(r) is str and r == reference for r in again)
    assert hash(reference) == hash("file://./out/0.txt")
    for name in ("stored_name", "size"):
        with pytest.raises(AttributeError):
            setattr(reference, name, 1)
    # The module's namespace is what it was: its two functions.
    assert [n for n in dir(Quendrilax) if not n.startswith("__")] == ["export", "getViewNoteIds"]


# Sizes around the hash's 64-byte blocks and its padding (a length that leaves
# fewer than 9 bytes in the last block takes a second one), and past the 1 MB
# the module reads a file back in.
DIGEST_SIZES = [0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 4096, (2 << 20) + 17]


def test_digests_are_the_sha256_of_each_file_as_written(make_db, in_tmp):
    import Quendrilax

    contents = [bytes((i * 131 + n) % 256 for i in range(n)) for n in DIGEST_SIZES]
    db = make_db({"notes": [doc(attachment(f"f{n}.bin", content_hex=c.hex()))
                            for n, c in zip(DIGEST_SIZES, contents)]})
    delivered = []
    Quendrilax.export("", db, "out/", lambda d: delivered.extend(d["$FILE"]), None, None,
                      digests=True)
    assert len(delivered) == len(contents)
    for reference, content in zip(delivered, contents):
        written = (in_tmp / reference[len("file://./"):]).read_bytes()
        assert written == content
        assert reference.sha256 == hashlib.sha256(content).hexdigest(), len(content)
    # Not asked for, and in what a plain export delivers: no digest, nothing read back.
    assert [r.sha256 for r in files(db, "out/")[0]["$FILE"]] == [None]


def test_digests_is_the_one_keyword(make_db, in_tmp):
    import Quendrilax

    db = make_db({"notes": [doc(attachment("a.txt"))]})
    with pytest.raises(TypeError, match="unexpected keyword argument 'digest'"):
        Quendrilax.export("", db, "out/", lambda d: None, None, None, digest=True)
    with pytest.raises(TypeError):
        Quendrilax.export(server="", database=db)
    assert os.listdir(in_tmp / "out") == []
    got = []
    Quendrilax.export("", db, "out/", lambda d: got.extend(d["$FILE"]), None, None, digests=0)
    assert [r.sha256 for r in got] == [None]
    with pytest.raises(AttributeError):
        got[0].sha256 = "x"


# How the export command's run stores the module's files in OUTDIR/files/.

def export_run(db, out, fmt="jsonl"):
    from quendrilax_tools import RunOptions, run_database

    result = run_database("", str(db), out, RunOptions(format=fmt))
    assert result.ok, result.error
    return result


def stored_name(content, extension=".txt"):
    return hashlib.sha256(content.encode()).hexdigest() + extension


def fd_path(fd):
    return os.readlink(f"/proc/self/fd/{fd}")


@pytest.fixture
def reads_of_stored(monkeypatch):
    """The paths in files/ whose content the run hashed (each read a list entry)."""
    from quendrilax_tools.formats import attachments

    read = []
    real = attachments._sha256

    def spy(fd):
        path = fd_path(fd)
        if f"{os.sep}files{os.sep}" in path:
            read.append(os.path.basename(path))
        return real(fd)

    monkeypatch.setattr(attachments, "_sha256", spy)
    return read


@pytest.mark.parametrize("fmt", ["jsonl", "parquet", "delta"])
def test_a_content_is_stored_once_and_its_stored_copy_read_at_most_once(
        tmp_path, reads_of_stored, fmt):
    # "old" is in files/ before the run; "new" is stored by the run's first document.
    out = tmp_path / "out"
    (out / "files").mkdir(parents=True)
    (out / "files" / stored_name("old")).write_text("old")
    db = build_db(tmp_path, {"notes": [
        doc(attachment(f"{i}.txt", content=content))
        for i, content in enumerate(["new", "old", "new", "old", "new", "old"])]})
    result = export_run(db, out, fmt)
    assert sorted(os.listdir(out / "files")) == sorted([stored_name("new"), stored_name("old")])
    assert (out / "files" / stored_name("new")).read_text() == "new"
    assert (result.attachments, result.attachment_bytes) == (1, 3)
    if fmt != "delta":
        # The file found in files/ is checked once; the one this run stored is never
        # read back. (Delta's store looks a name up by its size instead.)
        assert reads_of_stored == [stored_name("old")]


@pytest.mark.parametrize("module_digests", [True, False], ids=["module digest", "hashed here"])
def test_a_duplicate_is_stored_once_and_its_scratch_file_removed(tmp_path, monkeypatch,
                                                                 module_digests):
    # The module's digest (the C++ side) or the package's own reading (the Python twins).
    import json

    from quendrilax_tools.formats import attachments

    monkeypatch.setattr(attachments, "MODULE_DIGESTS", module_digests)
    hashed, removed = [], []
    real_sha256, real_remove = attachments._sha256, attachments._remove_all

    def sha256(fd):
        hashed.append(os.path.basename(fd_path(fd)))
        return real_sha256(fd)

    def remove(paths):
        removed.extend(os.path.basename(p) for p in paths)
        real_remove(paths)

    monkeypatch.setattr(attachments, "_sha256", sha256)
    monkeypatch.setattr(attachments, "_remove_all", remove)
    contents = ["a", "b", "a", "a", "c", "b"]
    out = tmp_path / "out"
    db = build_db(tmp_path, {"notes": [doc(attachment(f"{i}.txt", content=c))
                                       for i, c in enumerate(contents)]})
    result = export_run(db, out)
    assert sorted(os.listdir(out / "files")) == sorted(stored_name(c) for c in "abc")
    assert all((out / "files" / stored_name(c)).read_text() == c for c in "abc")
    assert (result.attachments, result.attachment_bytes) == (3, 3)
    # The scratch files of the contents met before are removed, none is left behind.
    assert sorted(removed) == ["2.txt", "3.txt", "5.txt"]
    assert not (out / ".quendrilax-run").exists()
    assert hashed == ([] if module_digests else [f"{i}.txt" for i in range(6)])
    lines = [json.loads(line) for line in (out / "attachments.jsonl").read_text().splitlines()]
    assert [(r["sha256"], r["size"]) for r in lines] == [
        (hashlib.sha256(c.encode()).hexdigest(), 1) for c in contents]


def test_a_module_digest_moves_only_a_regular_file(tmp_path, store):
    # The scratch entry itself is what moves into files/: a link there is refused.
    from quendrilax_tools.formats.attachments import AttachmentError

    class Reference(str):
        sha256 = hashlib.sha256(b"secret").hexdigest()

    victim = tmp_path / "victim.txt"
    victim.write_text("secret")
    link = store.scratch / "0.txt"
    link.symlink_to(victim)
    with pytest.raises(AttachmentError, match="not a regular file"):
        store.store_file(Reference(f"file://./{link}"))
    assert os.listdir(store.files) == [] and victim.read_text() == "secret"


@pytest.mark.parametrize("fmt", ["jsonl", "parquet"])
def test_files_are_synced_once_together_before_the_output_is_committed(
        tmp_path, monkeypatch, fmt):
    from quendrilax_tools.formats import registry
    from quendrilax_tools.formats.attachments import AttachmentStore

    out = tmp_path / "out"
    (out / "files").mkdir(parents=True)
    (out / "files" / stored_name("kept")).write_text("kept")
    db = build_db(tmp_path, {"notes": [
        doc(attachment(f"{i}.txt", content=content))
        for i, content in enumerate(["a", "b", "a", "kept", "c"])]})
    events = []
    real_fsync, real_store = os.fsync, AttachmentStore.store_file
    fmt_class = type(registry.make_format(fmt))

    def fsync(fd):
        events.append(("fsync", fd_path(fd)))
        real_fsync(fd)

    def store_file(self, reference):
        events.append(("store", reference))
        return real_store(self, reference)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(AttachmentStore, "store_file", store_file)
    real_commit = fmt_class.commit

    def commit(self):
        events.append(("commit", None))
        return real_commit(self)

    monkeypatch.setattr(fmt_class, "commit", commit)
    export_run(db, out, fmt)

    files_dir = str(out / "files")
    commit_at = events.index(("commit", None))
    last_store = max(i for i, (kind, _) in enumerate(events) if kind == "store")
    synced = [(i, path) for i, (kind, path) in enumerate(events) if kind == "fsync"
              and (path == files_dir or path.startswith(files_dir + os.sep))]
    stored = sorted(os.listdir(out / "files"))
    assert stored == sorted(stored_name(c) for c in ["a", "b", "c", "kept"])
    # Every file the output refers to, and files/ itself, once each, after the last
    # file was stored and before the lines become visible; the folder last.
    assert sorted(os.path.basename(p) for _, p in synced[:-1]) == stored
    assert synced[-1][1] == files_dir
    assert all(last_store < i < commit_at for i, _ in synced)
    # Nothing in the run's scratch folder is synced on its way to files/.
    assert not [p for kind, p in events if kind == "fsync" and ".quendrilax-run" in p]


@pytest.mark.parametrize("earlier, reads", [
    ("short", []),                    # told by its size: never read
    ("other bytes", ["checked"]),     # the same size: read once, then replaced
    ("link", []),                     # not a regular file: replaced, never followed
])
def test_a_wrong_file_of_the_right_name_is_replaced_once(tmp_path, reads_of_stored, earlier,
                                                         reads):
    content = "the real content"
    name = stored_name(content)
    out = tmp_path / "out"
    (out / "files").mkdir(parents=True)
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    target = out / "files" / name
    if earlier == "short":
        target.write_text(content[:-4])
    elif earlier == "other bytes":
        target.write_text(content.upper())
    else:
        target.symlink_to(victim)
    db = build_db(tmp_path, {"notes": [doc(attachment("a.txt", content=content)),
                                       doc(attachment("b.txt", content=content))]})
    result = export_run(db, out)
    assert not target.is_symlink() and target.read_text() == content
    assert victim.read_text() == "keep me"
    assert result.attachments == 1
    assert reads_of_stored == [name for _ in reads]


@pytest.fixture
def store(tmp_path):
    from quendrilax_tools.formats.attachments import AttachmentStore

    s = AttachmentStore(tmp_path / "out")
    (tmp_path / "out").mkdir()
    s.prepare()
    yield s
    s.cleanup()


def test_a_link_in_the_scratch_folder_is_refused(tmp_path, store):
    from quendrilax_tools.formats.attachments import AttachmentError

    victim = tmp_path / "victim.txt"
    victim.write_text("secret")
    link = store.scratch / "0.txt"
    link.symlink_to(victim)
    with pytest.raises(AttachmentError, match="cannot be read"):
        store.store_file(f"file://./{link}")
    assert os.listdir(store.files) == [] and victim.read_text() == "secret"


@pytest.mark.parametrize("change", ["removed", "link"])
def test_a_stored_file_gone_before_the_sync_fails_it(tmp_path, store, change):
    # What the run's lines would point at must be there when it is made durable.
    from quendrilax_tools.formats.attachments import AttachmentError

    (store.scratch / "0.txt").write_text("data")
    path, _, _ = store.store_file(f"file://./{store.scratch / '0.txt'}")
    stored = store.outdir / path
    stored.unlink()
    if change == "link":
        stored.symlink_to(tmp_path / "elsewhere")
    with pytest.raises(AttachmentError, match="cannot be opened"):
        store.make_durable()
