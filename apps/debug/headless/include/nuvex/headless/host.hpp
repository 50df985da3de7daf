#pragma once
// The headless host: the window's backend driven over JSON lines instead of a page.
//
// Input, one request per line: {"id": n, "cmd": "name", "args": {...}}. Output, one object per
// line, each written whole: answers {"id":n,"ok":value} or {"id":n,"err":"text"}, events
// {"event":"name","payload":{...}}; a line that is not a request answers {"id":null,"err":...}
// (or with its id, when one could be read); blank lines are skipped. Requests are served on
// the host's main thread (inline commands run there; the others on the runtime). At end of input
// the update checks and downloads under way are ended (each answers its failure; a download
// keeps its partial file); once every call is answered, every channel is closed, the events
// still queued are written (waiting up to 2 s), and the host ends with status 0. A stop request
// (SIGINT or SIGTERM in the program) ends the session the same way: no further line is read, and a
// line not yet ended is dropped; output that nobody reads is waited for at most a second more,
// then dropped.

namespace nuvex::headless {

/// Runs the host over the two descriptors until end of input, or until `stop_fd` (when not -1)
/// becomes readable; returns the exit status (0).
int run_host(int input_fd, int output_fd, int stop_fd = -1);

}  // namespace nuvex::headless
