#pragma once
// The simulated Windows host: its state lives in one JSON file under the sim root so that a
// crash and the next start can be tested across processes. Tests shape and inspect it here.
//
// Root folder: $TAVRIX_SIM_ROOT, else $HOME/.tavrix-sim. Layout under the root:
//   state.json                      the model (registry, settings of the host)
//   records.jsonl                   what the host recorded (console commands, dialogs, ...), capped
//   drive_c/                        what Windows paths "C:\..." map to
//   Users/<user>/AppData/Roaming    the user's roaming application-data folder
//   Users/<user>/AppData/Local/Temp the user's temporary folder
//   Users/<user>/dpapi.key          the user's data-protection key (mode 0600)
//   mutex/                          named mutex lock files
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tavrix::sim {

std::filesystem::path root();
// The simulated user: $TAVRIX_SIM_USER, else the effective user's name.
std::string userName();
// The user's profile folder (root/Users/<user>).
std::filesystem::path userProfile();
// The simulated user's security identifier ("S-1-5-21-..."): derived from the machine and the
// user name. Hive::Users holds the user's hive under it; Hive::CurrentUser is that same hive.
std::string userSid();

// Runs fn on the state document under an inter-process lock and saves what fn left (only when fn
// changed it). The document is cached and read again only after another writer replaced the file.
void withState(const std::function<void(Json& state)>& fn);
// A copy of the state with the records log merged in as state["records"][list].
Json readState();

// --- host settings for tests ---
// Elevation: unset means "from the effective user" (root is an administrator). A process the sim
// started through ShellExecute "runas" is elevated regardless.
void setAdmin(std::optional<bool> admin);
// What the UAC prompt answers to ShellExecute "runas": true = accept (default), false = cancel.
void setUacAccepts(bool accepts);
// Whether "Global\" named objects can be created (default true).
void setGlobalNamespaceAllowed(bool allowed);
// Whether the data-protection functions exist (default true).
void setDataProtectionAvailable(bool available);
// Whether the shell's folder look-ups (SHGetFolderPathW, SHGetKnownFolderPath) succeed (default true).
void setShellFolderAvailable(bool available);
// What ShellExecute answers to the verbs the sim does not run ("open" and the others but "runas"):
// unset (the default) answers as Windows does, success for a link (a scheme of two or more letters
// and a colon) or an existing file or folder and SE_ERR_FNF (2) otherwise; a value is answered
// for every target.
void setShellOpenResult(std::optional<std::intptr_t> result);
// The clipboard's text; nullopt when it holds none. Setting nullopt empties it.
void setClipboardContent(std::optional<std::string> text);
std::optional<std::string> clipboardContent();
// While busy (another program holds the clipboard open) nothing can be put on it.
void setClipboardBusy(bool busy);
// Queues the answer of the next file dialog: a path, or "" for cancel. An empty queue cancels.
void pushDialogAnswer(const std::string& answer);

// --- scheduled tasks (what "schtasks.exe" created; state["scheduledTasks"]) ---
struct SimScheduledTask {
  std::string name;     // as given to /tn
  std::string xml;      // the /xml document as UTF-8; "" for a task made with /tr
  std::string command;  // the /tr command line; "" for a task made from XML
  bool enabled = true;
};
std::vector<SimScheduledTask> scheduledTasks();
// Disables or enables a task as the Task Scheduler's own window would; false when it is missing.
bool setScheduledTaskEnabled(const std::string& name, bool enabled);
// While denied, "schtasks /create" fails with "Access is denied." (a locked-down machine).
void setTaskCreationDenied(bool denied);

// --- records for tests ---
struct MessageBoxRecord {
  std::string caption;
  std::string text;
  std::uint32_t style = 0;
};
std::vector<MessageBoxRecord> messageBoxes();

struct ShellExecuteRecord {
  std::string verb, file, parameters, directory;
  int show = 0;
  std::intptr_t result = 0;
  // The process a "runas" call started (a child of the caller, which should reap it), else 0.
  int processId = 0;
};
std::vector<ShellExecuteRecord> shellExecutes();

// A program started with startDetachedHidden. The sim records it and does not run it.
struct DetachedStartRecord {
  std::string program;
  std::vector<std::string> args;
};
std::vector<DetachedStartRecord> detachedStarts();

// A program started in a new console window (startInNewConsole). The sim records it and does not run it.
struct ConsoleStartRecord {
  std::string program;
  std::string commandLine;
};
std::vector<ConsoleStartRecord> consoleStarts();

// The computer's host name as computerHostName answers it; nullopt: the default "TAVRIX-SIM-PC".
void setComputerName(std::optional<std::string> name);

struct FileDialogRecord {
  std::string kind;  // "open" or "save"
  std::string title;
  std::string answer;
};
std::vector<FileDialogRecord> fileDialogs();

}  // namespace tavrix::sim
