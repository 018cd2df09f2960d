-- Pinned folders: the device of the folder each file was last listed in, so
-- that a folder found on another device (the empty mount point of a disk that
-- went away) is missing rather than emptied; and how many files a scan left
-- out because their names are not UTF-8.

ALTER TABLE folder_files ADD COLUMN dir_device INTEGER;
ALTER TABLE sync_folders ADD COLUMN refused_names INTEGER NOT NULL DEFAULT 0;
