#include "model/update_types.h"

namespace tavrix {

Json toJson(const UpdateProgress& progress) {
  Json json{{"status", progress.Status},
            {"percent", progress.Percent},
            {"downloaded", progress.Downloaded},
            {"total", progress.Total},
            {"speedStr", progress.SpeedStr},
            {"downloadedStr", progress.DownloadedStr},
            {"totalStr", progress.TotalStr}};
  if (!progress.Error.empty()) json["error"] = progress.Error;
  if (progress.IsStaged) json["isStaged"] = true;
  return json;
}

Json toJson(const UpdateInfo& info) {
  Json json{{"hasUpdate", info.HasUpdate},     {"isSkipped", info.IsSkipped},
              {"isStaged", info.IsStaged},       {"version", info.Version},
              {"versionCode", info.VersionCode}, {"changelog", info.Changelog},
              {"downloadUrl", info.DownloadURL}, {"download_url", info.Download_Url},
              {"sha256", info.Sha256}};
  if (!info.Error.empty()) json["error"] = info.Error;
  return json;
}

}  // namespace tavrix
