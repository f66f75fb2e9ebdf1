#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/dialogs.h"
#include "common/log_handlers.h"
#include "common/result.h"

// The entry of the application and its logging set-up.
namespace dorvane::app {

// ALLUSERSPROFILE/Dorvane/logs, else ~/.config/Dorvane/logs (the
// configuration folder's "logs").
std::filesystem::path log_base_dir();

// Creates the log folder, opens today's app_YYYY-MM-DD.log for appending and
// attaches it, then the live-log queue, to the process-wide logger with the
// threshold INFO; the file follows the local date, a new file each day.
// Returns the live-log queue. A day's file that this user cannot open
// (another user's, in the shared folder) is replaced by
// app_YYYY-MM-DD-{user}.log beside it, else by app_YYYY-MM-DD.log in the
// user's own data folder (Dorvane/logs there), said once on standard error
// and in one WARNING naming both files.
// shared: the folder is the one every user of the machine shares, made so
// that each can add files (create_shared_folder).
Result<std::shared_ptr<log::LogQueue>> setup_logging(const std::filesystem::path& log_dir, bool shared = true);

// The sent history this user writes: the shared one in shared_dir when this
// user can write it, else history.sqlite3 in the user's own data folder
// (Dorvane there), said in one WARNING naming both.
std::filesystem::path history_file_for_this_user(const std::filesystem::path& shared_dir);

// The second instance's answer: the line on standard error, the warning,
// then exit status 0.
int refuse_second_instance(Dialogs& dialogs);

// The answer when no single-instance marker could be taken: running anyway
// could send every voucher twice. The line on standard error, the error
// dialog, then exit status 1.
int refuse_unchecked_start(Dialogs& dialogs, const std::string& reason);

// The whole run, from the template snapshot to the end of the event loop.
// Returns the exit status for start-up failures; after a normal end it ends
// the process itself with status 0, without waiting for background threads
// that may sit in a request.
int run(int argc, char** argv);

}  // namespace dorvane::app
