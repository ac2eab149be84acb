"""The run of one database, all or nothing: its options, the search, change
detection and the rules of its output folder."""
