// The program's logging: the set-up that points every module's logger at the rolling log file, and the
// "UI" logger of the application object and the crash handler, which is released when the program ends.
#pragma once

#include <fl/fl_frame.h>

namespace tarvex::flvx {

// Stores the log file's path and the threshold for the log sink and registers the sink's factory with
// the engine. The threshold lets debug lines through when "VerboseLogging" is on. False when the local
// application data folder is unknown or the machine's switch cannot be read: the program then ends.
bool InitLogging();

// The "UI" module's logger, fetched on first use from any thread; null once released.
fl_logger* UiLogger();

// Destroys the "UI" logger; nothing logs through it afterwards.
void ReleaseUiLogger();

}  // namespace tarvex::flvx
