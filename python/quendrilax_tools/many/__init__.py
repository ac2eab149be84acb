"""Many databases: one run each, on a process pool or a Dask cluster, their
folders' names and their progress."""
