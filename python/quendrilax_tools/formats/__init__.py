"""The output formats: the contract every format keeps (contract.py), JSON Lines,
Parquet and Delta, the Arrow columns and JSON records they share, how item names
become field names, where attachment files and the held rows are kept."""
