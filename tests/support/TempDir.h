/*
 * Makes a uniquely named folder on construction and deletes it with its contents on destruction,
 * with helpers that read and write files by name inside it. Copying is disabled so that only one
 * object deletes the folder.
 */
#pragma once
// A fresh temporary folder for one test, removed afterwards; optionally made the
// library's data folder (KEST_DATA_DIR).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kesttest {

class TempDir {
  public:
    explicit TempDir(bool asDataFolder = true) {
        // mkdtemp() replaces the trailing X characters in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kest-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
        if (asDataFolder) ::setenv("KEST_DATA_DIR", path_.c_str(), 1);
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are restored first, in case a test took them away and so blocked the
        // removal. The error_code overloads keep filesystem errors from throwing out of the
        // destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    std::string path_;
};

}  // namespace kesttest
