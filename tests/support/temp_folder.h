// A folder of a test's own under the system's temporary folder, removed with what it holds.
#pragma once

#include <string>

namespace test_support {

class TempFolder {
 public:
  // A new empty folder named PREFIX-XXXXXX in $TMPDIR (else /tmp); path() is empty when it
  // cannot be made.
  explicit TempFolder(const std::string& prefix);
  // Removes the folder with everything in it, unless keep() was called.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Leaves the folder in place, for a look at it after a failure.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Removes `path` and, for a folder, everything in it; symbolic links are removed, not followed.
void remove_tree(const std::string& path);

// A file's bytes, "" when it cannot be read; writing a file, false when that fails.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);

}  // namespace test_support
