#pragma once
// A folder of this account's own inside a folder that others may write to, with or without the
// sticky bit. Where others may rename or replace any name, the folder's name proves nothing once
// it is made: after one check it is reached only through its descriptor, so whatever is done to
// the name later redirects nothing written, read or removed here.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace corvane::cli {

class PrivateFolder {
  public:
    // Makes <parent>/<prefix>XXXXXX (mkdtemp, mode 0700) and takes it as below.
    static PrivateFolder create(const std::filesystem::path& parent, const std::string& prefix);

    // Takes the folder just made at `path`, opened without following a link, when it is a
    // folder of this account's that no one else may enter; anything else was put there by
    // someone else:
    // InputOutputException "Cannot use <path>: the folder made there was moved or replaced by
    // another account; no key was written".
    explicit PrivateFolder(const std::filesystem::path& path);

    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    // Removes the names made here, then the folder, while its name is still this folder.
    ~PrivateFolder();

    int fd() const { return fd_.get(); }
    // Where the folder was made: for messages, never to reach it.
    const std::filesystem::path& path() const { return path_; }

    // Creates `name` exclusively, owner-only, and writes `content` into it. InputOutputException
    // "Cannot write <path>/<name>: " with the system's reason.
    void write(const std::string& name, std::string_view content);
    // A name that a program run in the folder is asked to make: it goes with the folder.
    void adopt(const std::string& name);
    // Whether `name` is there, as anything but a link followed.
    bool holds(const std::string& name) const;
    // The regular file `name`, up to `limit` bytes (see regular_file::read_in).
    std::string read(const std::string& name, std::size_t limit) const;

  private:
    UniqueFd fd_;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<std::string> names_;
};

}  // namespace corvane::cli
