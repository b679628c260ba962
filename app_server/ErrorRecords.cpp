#include "app_server/ErrorRecords.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/Errors.h"

namespace errorrecords {

namespace {

namespace fs = std::filesystem;

struct Record {
  std::string Path;
  uint64_t Size = 0;
};

struct Folder {
  std::list<Record> Records;  // oldest first
  std::unordered_map<std::string, std::list<Record>::iterator> ByPath;
  uint64_t Total = 0;

  void Forget(const std::string& path) {
    auto it = ByPath.find(path);
    if (it == ByPath.end()) return;
    Total -= it->second->Size;
    Records.erase(it->second);
    ByPath.erase(it);
  }
  void Add(const std::string& path, uint64_t size) {
    Forget(path);
    Records.push_back({path, size});
    ByPath[path] = std::prev(Records.end());
    Total += size;
  }
};

bool IsDayFolder(const std::string& name) {
  return name.size() == 8 &&
         std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The records already there: the ".log" files of the day folders.
void Seed(Folder& folder, const std::string& root) {
  std::vector<std::pair<fs::file_time_type, Record>> found;
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(root, ec)) {
    std::error_code e2;
    if (!day.is_directory(e2) || day.is_symlink(e2) || !IsDayFolder(day.path().filename().string())) continue;
    for (const auto& file : fs::directory_iterator(day.path(), e2)) {
      std::error_code e3;
      if (!file.is_regular_file(e3) || file.is_symlink(e3) || file.path().extension() != ".log") continue;
      const uint64_t size = file.file_size(e3);
      if (e3) continue;
      found.push_back({file.last_write_time(e3), {file.path().string(), size}});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [time, record] : found) folder.Add(record.Path, record.Size);
}

std::mutex gLock;
std::map<std::string, Folder> gFolders;

}  // namespace

void Written(const std::string& folder, const std::string& file, uint64_t maxBytes) {
  try {
    std::error_code ec;
    const std::string root = fs::weakly_canonical(folder, ec).string();
    const std::string path = fs::weakly_canonical(file, ec).string();
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return;
    std::lock_guard lock(gLock);
    auto [it, fresh] = gFolders.try_emplace(root);
    Folder& records = it->second;
    if (fresh) Seed(records, root);
    records.Add(path, size);
    while (records.Total > maxBytes && records.Records.size() > 1) {
      const Record oldest = records.Records.front();
      std::error_code removed;
      fs::remove(oldest.Path, removed);
      records.Forget(oldest.Path);
    }
  } catch (...) {
    // A record that cannot be counted or removed leaves the folder as it is.
    TraceSwallowed(u"ErrorRecords", u"Written");
  }
}

}  // namespace errorrecords
