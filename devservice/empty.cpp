// Keeps the library non-empty whatever the glob finds.
