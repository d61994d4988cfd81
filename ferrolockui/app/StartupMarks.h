// Where a start spends its time before the plain copy reaches its application: named moments on the
// monotonic clock, kept in memory (the first ones come before the log is set up) and written to the log
// as debug lines once the copy was handed over. The open-latency benchmark reads them from the log.
#pragma once

namespace tarvex::flvx {

// Notes the moment under `phase` (a literal: only its pointer is kept). Marks after the first hand-over
// of a copy, or after 64 of them, are dropped. UI thread and worker thread alike.
void MarkStartup(const char* phase);

// Writes every mark as "Startup mark <phase> at <monotonic ms>" (debug level), once per process.
void LogStartupMarks();

}  // namespace tarvex::flvx
