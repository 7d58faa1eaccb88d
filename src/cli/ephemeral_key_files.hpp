#pragma once
// The files one run of `issue` leaves in the temporary folder, usually a folder everyone may
// create files in. Every file of the set is created here, exclusively and owner-only from its
// first moment, so that no other account can have made it first, hold it open or link it
// elsewhere; nothing is ever written into a file this process did not create.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace corvane::cli {

class EphemeralKeyFiles {
  public:
    // In the order they are made; Putty only with `withPutty`.
    enum class File { PrivateKey, PublicKey, Certificate, Putty };

    // How many names are tried before giving up: each one taken means someone is guessing our
    // random names, or the folder is full of leftovers.
    static constexpr int kNamesTried = 64;

    // Creates the empty files of a set in `folder`: `prefix` followed by a number from
    // `nextNumber` names the private key, and ".pub", "-cert.pub" and, with `withPutty`,
    // ".ppk" appended to it the others. When any of them is already taken, by a file or a
    // link, the files made under that name are removed and the next number is tried, up to
    // kNamesTried in all; past that, or on any other failure, an InputOutputException and no
    // file of the set left behind.
    static EphemeralKeyFiles create(const std::filesystem::path& folder, const std::string& prefix,
                                    bool withPutty,
                                    const std::function<std::uint64_t()>& nextNumber);

    EphemeralKeyFiles(EphemeralKeyFiles&&) noexcept = default;
    EphemeralKeyFiles& operator=(EphemeralKeyFiles&&) noexcept = default;
    ~EphemeralKeyFiles() = default;  // leaves the files: what was written stays

    const std::filesystem::path& path(File file) const;
    const std::filesystem::path& privateKey() const { return path(File::PrivateKey); }

    // Writes the whole content of `file` through the descriptor it was created with, then
    // closes it. InputOutputException "Cannot write <path>: " with the system's reason.
    void write(File file, std::string_view content);
    // The same for a secret, which is wiped from memory whether or not the write succeeded.
    void writeAndWipe(File file, std::string& secret);

    // Removes `file` (all of them) while it is still the file made here: one that someone else
    // has put in its place stays. Failures are passed over.
    void remove(File file) noexcept;
    void removeAll() noexcept;

  private:
    struct Member {
        std::filesystem::path path;
        UniqueFd fd;
        dev_t device = 0;
        ino_t inode = 0;
        bool removed = false;
    };

    EphemeralKeyFiles() = default;
    static void removeIfOurs(Member& m) noexcept;
    std::size_t indexOf(File file) const;

    std::vector<Member> members_;  // indexed by File
};

}  // namespace corvane::cli
