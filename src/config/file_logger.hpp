#pragma once
// The program's log file: sotto.log in the configuration folder.

namespace sotto {

// Routes all logging to sotto.log in the configuration folder (or "sotto.log" in
// the current folder when that folder cannot be determined), appending. When the
// file cannot be opened, writes "Failed to open log file: <OS error>" to standard
// error and ends the process with exit status 1.
void init_file_logger();

}  // namespace sotto
