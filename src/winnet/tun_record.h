#pragma once
// What a TUN preparation changed on the host that the host itself cannot tell from the user's own
// settings: the physical interface's weak host send and forwarding as they were before the strong
// host model, and the server host routes it added. Kept in a file of the application folder, so
// that the teardown, or the next start after a crash, undoes exactly that and no more.
#include <string>
#include <vector>

namespace tavrix {

// The record's file name in the application folder.
inline constexpr const char* kTunRecordFile = "tun_record.json";

// Records the interface's two settings for both address families, unless the record holds that
// interface already (the values before the first preparation are the user's). False when the
// settings could not be read; nothing is recorded then.
bool RememberInterfaceHostModel(int interfaceIndex);

// Records the server host routes a preparation added (replacing the earlier list).
void RememberServerHostRoutes(const std::vector<std::string>& addresses);
// The recorded server host routes; empty without a record.
std::vector<std::string> RecordedServerHostRoutes();

// Writes the settings of every recorded interface back and takes them out of the record. False
// when it held none (nothing was changed by an earlier preparation, or it could not be recorded).
bool RestoreInterfaceHostModels();

// Whether a preparation left a record that no teardown has cleared.
bool TunRecordExists();
// Deletes the record.
void ForgetTunRecord();

}  // namespace tavrix
