"""The Quendrilax module's calls: their arguments, their Notes error lines and
the errors they raise."""
