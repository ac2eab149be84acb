"""export's argument checks and every failure with its lines and raised text."""

import sys

import pytest

import Quendrilax
from conftest import doc, export_all, item

THREE = {
    "notes": [
        doc(item("Subject", "text", "a"), id=4),
        doc(item("Subject", "text", "b"), id=8),
        doc(item("Subject", "text", "c"), id=12),
    ]
}


def raises_text(text, *args):
    with pytest.raises(Exception) as info:
        Quendrilax.export(*args)
    assert type(info.value).__name__ == "error"
    assert str(info.value) == text


@pytest.mark.parametrize(
    "names, since, text",
    [
        ((), None, "3rd argument must be a list"),
        ([], None, "3rd argument must be a list of at least one item"),
        (["a", 3], None, "item names must be strings"),
        (["a", b"b"], None, "item names must be strings"),
        (None, 5, "4th argument must be None or a valid DateTime string"),
        (["a"], 5, "4th argument must be None or a valid DateTime string"),
        (None, b"2026-01-01", "4th argument must be None or a valid DateTime string"),
    ],
)
def test_bad_arguments_raise_before_any_notes_call(make_db, captured, monkeypatch, names, since, text):
    db = make_db(THREE)
    # A Notes call would fail loudly; none is made.
    monkeypatch.setenv("NOTES_FAULTS", "NotesInitExtended=5")
    raises_text(text, "", db, None, print, names, since)
    assert captured.read() == ("", "")
    monkeypatch.delenv("NOTES_FAULTS")
    assert len(export_all(db)) == 3  # a following export runs normally


def test_subclasses_of_list_and_str_are_accepted(make_db):
    class Names(list):
        pass

    class Name(str):
        pass

    db = make_db(THREE)
    docs = export_all(db, items=Names([Name("Subject")]), since=Name("2020-01-01"))
    assert [d["Subject"] for d in docs] == [b"a", b"b", b"c"]


@pytest.mark.parametrize(
    "args",
    [
        ("", "db"),
        ("", "db", None, print, None, None, None, None, -1, None, "extra"),
        (None, "db", None, print, None, None),
        ("", "db", 3, print, None, None),
        ("", "db", None, print, None, None, 3),
        ("", "db", None, print, None, None, None, None, "x"),
    ],
)
def test_interpreter_argument_errors(captured, args):
    with pytest.raises(TypeError):
        Quendrilax.export(*args)
    assert captured.read() == ("", "")


def test_notes_that_does_not_start(make_db, captured, monkeypatch):
    db = make_db(THREE)
    monkeypatch.setenv("NOTES_FAULTS", "NotesInitExtended=0x0101")
    raises_text("could not initialize Notes", "", db, None, print, None, None)
    assert captured.read() == ("", "")


def test_path_that_cannot_be_built(captured):
    raises_text("unable to build path to DB", "", "x" * 300, None, print, None, None)
    assert captured.err_lines() == [
        "ERROR: Quendrilax: could not build path to DB",
        "ERROR: Quandrilax API: Path name is longer than 255 bytes",
    ]


def test_database_that_does_not_open(tmp_path, captured, monkeypatch):
    missing = tmp_path / "missing.nsf"
    raises_text("unable to open DB", "", str(missing), None, print, None, None)
    assert captured.err_lines() == [
        f"ERROR: Quendrilax: unable to open DB '{missing}'",
        "ERROR: Quandrilax API: File does not exist",
    ]
    # The line shows the full path built from server and file.
    monkeypatch.setenv("NOTES_SERVERS", f"Mail01={tmp_path}")
    raises_text("unable to open DB", "Mail01", "missing.nsf", None, print, None, None)
    assert captured.err_lines()[0] == "ERROR: Quendrilax: unable to open DB 'Mail01!!missing.nsf'"


def test_unreadable_since_text_warns_and_runs_unrestricted(make_db, captured):
    db = make_db(THREE)
    docs = export_all(db, since="soon")
    assert len(docs) == 3
    assert captured.err_lines() == [
        "ERROR: Quendrilax: unable to convert time 'soon' to TIMEDATE",
        "ERROR: Quandrilax API: Unable to interpret time or date",
    ]


SINCE = "2026-01-01T00:00:07Z"  # after note 4 (modified at 00:00:04), before 8 and 12


@pytest.mark.parametrize("since, delivered, shown", [
    (SINCE, [8, 12], None),
    (SINCE + " junk", [4, 8, 12], " junk"),
    # Longer than the 65,535 bytes Notes takes: cut to 16 bits of length, the first
    # one would have read as SINCE alone.
    (SINCE + "x" * 65536, [4, 8, 12], SINCE + "x" * 65536),
    (SINCE + "x" * (65535 - len(SINCE) + 1), [4, 8, 12], SINCE + "x" * (65535 - len(SINCE) + 1)),
    (SINCE + "x" * (65535 - len(SINCE)), [4, 8, 12], "x" * (65535 - len(SINCE))),
])
def test_since_text_converts_whole_or_is_ignored(make_db, captured, since, delivered, shown):
    db = make_db(THREE)
    assert [d["__NoteId"] for d in export_all(db, since=since)] == delivered
    expected = [] if shown is None else [
        f"ERROR: Quendrilax: unable to convert time '{shown}' to TIMEDATE",
        "ERROR: Quandrilax API: Unable to interpret time or date",
    ]
    assert captured.err_lines() == expected


@pytest.mark.parametrize(
    "formula, faults, lines, text",
    [
        (
            'Subject = "a"',
            "NSFFormulaCompile=0x0105",
            [
                'ERROR: Quendrilax: unable to compile formula "Subject = "a"": NSFFormulaCompile failed',
                "ERROR: Quandrilax API: Invalid argument",
            ],
            "unable to compile formula",
        ),
        (
            "Subject = ",
            None,
            [
                'ERROR: Quendrilax: unable to compile formula "Subject = ": got compile error',
                "ERROR: Quandrilax API: Formula ends unexpectedly",
            ],
            "unable to compile formula: received Notes compilation error",
        ),
        (
            "@Nope",
            None,
            [
                'ERROR: Quendrilax: unable to compile formula "@Nope": got compile error',
                "ERROR: Quandrilax API: Unknown @function",
            ],
            "unable to compile formula: received Notes compilation error",
        ),
    ],
)
def test_formula_failures(make_db, captured, monkeypatch, formula, faults, lines, text):
    db = make_db(THREE)
    if faults:
        monkeypatch.setenv("NOTES_FAULTS", faults)
    called = []
    raises_text(text, "", db, None, called.append, None, None, formula)
    assert called == []
    assert captured.err_lines() == lines


SEARCH_FAILED = "ERROR: Quendrilax: when searching for data notes"


@pytest.mark.parametrize("length, refused", [(65535, False), (65536, True), (70019, True)])
def test_formulas_longer_than_notes_takes_are_refused(make_db, captured, length, refused):
    db = make_db(THREE)
    # Cut to its length modulo 65,536, the formula would select every document.
    formula = "SELECT @All" + " " * (length - 19) + "& @False"
    assert len(formula) == length
    called = []
    if refused:
        raises_text("unable to compile formula", "", db, None, called.append, None, None, formula)
        assert captured.err_lines() == [
            f"ERROR: Quendrilax: unable to compile formula: it is {length} bytes long, "
            "more than the 65535 that Notes takes"]
    else:
        assert Quendrilax.export("", db, None, called.append, None, None, formula) is None
        assert captured.err_lines() == []
    assert called == []


@pytest.mark.parametrize("limit", [-1, 0, -5, 2])
@pytest.mark.parametrize("faults, lines", [
    ("NSFSearch=0x010B",
     [SEARCH_FAILED, "ERROR: Quandrilax API: Database file could not be read"]),
    ("NSFNoteOpenExt@1=0x010D",
     ["ERROR: Quendrilax: unable to open NoteID 4 note", "ERROR: Quandrilax API: Note does not exist",
      SEARCH_FAILED, "ERROR: Quandrilax API: Note does not exist"]),
])
def test_a_limit_never_hides_a_failure(make_db, captured, monkeypatch, limit, faults, lines):
    db = make_db(THREE)
    monkeypatch.setenv("NOTES_FAULTS", faults)
    delivered = []
    raises_text("error when searching for data notes", "", db, None, delivered.append, None, None,
                None, None, limit)
    assert delivered == []
    assert captured.err_lines() == lines


def test_search_failure(make_db, captured, monkeypatch):
    db = make_db(THREE)
    monkeypatch.setenv("NOTES_FAULTS", "NSFSearch=0x010B")
    raises_text("error when searching for data notes", "", db, None, print, None, None)
    assert captured.err_lines() == [SEARCH_FAILED, "ERROR: Quandrilax API: Database file could not be read"]


def test_note_that_does_not_open_ends_the_search(make_db, captured, monkeypatch):
    db = make_db(THREE)
    monkeypatch.setenv("NOTES_FAULTS", "NSFNoteOpenExt@2=0x010D")
    seen = []
    raises_text("error when searching for data notes", "", db, None,
                lambda d: seen.append(d["__NoteId"]), None, None)
    assert seen == [4]
    assert captured.err_lines() == [
        "ERROR: Quendrilax: unable to open NoteID 8 note",
        "ERROR: Quandrilax API: Note does not exist",
        SEARCH_FAILED,
        "ERROR: Quandrilax API: Note does not exist",
    ]


@pytest.mark.parametrize("limit", [-1, 5])
@pytest.mark.parametrize("faults, line", [
    ("NSFItemScan@2=0x0102", "ERROR: Quendrilax: unable to read the items of NoteID 8 note"),
    # Each note's modified time is converted first: the second call is note 8's.
    ("ConvertTIMEDATEToText@2=0x0102",
     "ERROR: Quendrilax: unable to read the modified time of NoteID 8 note"),
])
def test_note_that_cannot_be_read_ends_the_search(make_db, captured, monkeypatch, faults, line, limit):
    db = make_db(THREE)
    monkeypatch.setenv("NOTES_FAULTS", faults)
    seen = []
    raises_text("error when searching for data notes", "", db, None,
                lambda d: seen.append(dict(d)), None, None, None, None, limit)
    # The failed note is never handed over, not even with its header alone.
    assert [d["__NoteId"] for d in seen] == [4]
    assert captured.err_lines() == [
        line,
        "ERROR: Quandrilax API: Invalid or closed handle",
        SEARCH_FAILED,
        "ERROR: Quandrilax API: Invalid or closed handle",
    ]


@pytest.mark.parametrize("items, fails", [
    (["Subject"], True),
    (["\udcff", "\ud800"], True),  # a name of bytes that are not UTF-8 can match an item
    (["\ud800"], False),            # no item's name can be this one: items are not read
    (["\ud800", "\udfff\ud800"], False),
])
def test_a_search_that_can_match_no_item_reads_no_item(make_db, captured, monkeypatch, items,
                                                       fails):
    """Items that cannot be read fail their note in every search that may
    convert one; a search that asks for no name an item can have delivers
    every header, since it reads no item."""
    db = make_db(THREE)
    monkeypatch.setenv("NOTES_FAULTS", "NSFItemScan=0x0102")
    seen = []
    args = ("", db, None, lambda d: seen.append(dict(d)), items, None)
    if fails:
        raises_text("error when searching for data notes", *args)
        assert [d["__NoteId"] for d in seen] == []
        assert captured.err_lines()[0] == "ERROR: Quendrilax: unable to read the items of NoteID 4 note"
    else:
        assert Quendrilax.export(*args) is None
        assert [sorted(d) for d in seen] == [["__ModifyDate", "__NoteId", "__UNID"]] * 3
        assert captured.err_lines() == []


@pytest.mark.parametrize("items", [None, ["Due", "Dates", "Subject"]])
@pytest.mark.parametrize("call, failed", [(2, "Due"), (3, "Dates"), (4, "Dates")])
def test_item_time_that_cannot_be_converted_yields_nothing_and_the_run_goes_on(
        make_db, captured, monkeypatch, call, failed, items):
    db = make_db({"notes": [
        doc(item("Due", "time", "2026-03-04"), item("Dates", "timelist", ["2026-01-01", "2026-01-02"]),
            item("Subject", "text", "a"), id=4),
        doc(item("Due", "time", "2026-05-06"), id=8),
    ]})
    # Calls: note 4's modified time, Due, the two entries of Dates, then note 8.
    monkeypatch.setenv("NOTES_FAULTS", f"ConvertTIMEDATEToText@{call}=0x0102")
    docs = export_all(db, items=items)
    assert [d["__NoteId"] for d in docs] == [4, 8]
    assert failed not in docs[0]
    kept = {"Due": "2026-03-04", "Dates": ("2026-01-01", "2026-01-02")}
    assert all(docs[0][name] == value for name, value in kept.items() if name != failed)
    assert docs[0]["Subject"] == b"a" and docs[1]["Due"] == "2026-05-06"
    # The item's own two lines, and no warning besides them.
    assert captured.err_lines() == [
        f"ERROR: Quendrilax: unable to convert the time of item '{failed}'",
        "ERROR: Quandrilax API: Invalid or closed handle",
    ]


@pytest.mark.parametrize("items", [None, ["Tags", "Subject"]])
@pytest.mark.parametrize("call", [1, 2])  # note 4's first entry, its second
def test_text_list_that_cannot_be_read_yields_nothing_and_the_run_goes_on(
        make_db, captured, monkeypatch, call, items):
    db = make_db({"notes": [
        doc(item("Tags", "textlist", ["a", "b"]), item("Subject", "text", "s"), id=4),
        doc(item("Tags", "textlist", ["c"]), id=8),
    ]})
    monkeypatch.setenv("NOTES_FAULTS", f"ListGetText@{call}=0x010B")
    docs = export_all(db, items=items)
    assert [d["__NoteId"] for d in docs] == [4, 8]
    assert "Tags" not in docs[0] and docs[0]["Subject"] == b"s"
    assert docs[1]["Tags"] == (b"c",)
    # The item's own two lines, and no warning besides them.
    assert captured.err_lines() == [
        "ERROR: Quendrilax: unable to read the text list of item 'Tags'",
        "ERROR: Quandrilax API: Database file could not be read",
    ]


@pytest.mark.parametrize("limit, raises", [(-1, True), (1, False)])
def test_note_that_does_not_close_is_still_delivered(make_db, captured, monkeypatch, limit, raises):
    db = make_db(THREE)
    monkeypatch.setenv("NOTES_FAULTS", "NSFNoteClose@1=0x0102")
    seen = []
    args = ("", db, None, lambda d: seen.append(d["__NoteId"]), None, None, None, None, limit)
    if raises:
        raises_text("error when searching for data notes", *args)
        assert captured.err_lines() == [
            "ERROR: Quendrilax: unable to close note",
            SEARCH_FAILED,
            "ERROR: Quandrilax API: Invalid or closed handle",
        ]
    else:
        assert Quendrilax.export(*args) is None
        assert captured.err_lines() == ["ERROR: Quendrilax: unable to close note"]
    assert seen == [4]


def test_reference_counts_are_unchanged_after_every_way_out(make_db, monkeypatch):
    db = make_db(THREE)

    def callback(d):
        pass

    names = ["Subject", "Other"]
    before = (sys.getrefcount(callback), [sys.getrefcount(n) for n in names], sys.getrefcount(names))
    for faults in (None, "NotesInitExtended=5", "NSFDbOpen=0x0107", "NSFSearch=0x010B",
                   "NSFNoteOpenExt@2=0x010D", "NSFItemScan@2=0x0102",
                   "ConvertTIMEDATEToText@2=0x0102"):
        if faults:
            monkeypatch.setenv("NOTES_FAULTS", faults)
        else:
            monkeypatch.delenv("NOTES_FAULTS", raising=False)
        try:
            Quendrilax.export("", db, None, callback, names, None)
        except Exception:
            pass
    after = (sys.getrefcount(callback), [sys.getrefcount(n) for n in names], sys.getrefcount(names))
    assert before == after
