#pragma once
// The Hugging Face cache layout of one model repository (see hub.hpp), and the
// checks that keep names from the hub inside it. Internal to the hub module.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "hub/hub.hpp"

namespace sotto::hub::detail {

// A commit id as the hub sends it: 40 (SHA-1) or 64 (SHA-256) hex digits.
bool is_commit(std::string_view text);
// 64 hex digits: the ETag of a large file, its content's SHA-256.
bool is_sha256(std::string_view text);
// An ETag that can be a file name: letters, digits, '-', '_', '.', not starting
// with '.', at most 128 characters.
bool is_safe_etag(std::string_view text);
// A branch, tag or "refs/pr/N": path components of safe characters, no "..".
bool is_safe_revision(std::string_view text);
// A path inside a repository: relative, no empty, "." or ".." components.
bool is_safe_file_name(std::string_view text);

// The ETag of an answer: the quotes and a weak "W/" taken off.
std::string normalize_etag(std::string_view header);

class RepoCache {
public:
    RepoCache(const std::filesystem::path& cache_dir, std::string_view repo_id);

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path blob(std::string_view etag) const { return dir_ / "blobs" / std::string(etag); }
    std::filesystem::path incomplete(std::string_view etag) const {
        return dir_ / "blobs" / (std::string(etag) + ".incomplete");
    }
    std::filesystem::path lock_file(std::string_view etag) const { return locks_ / (std::string(etag) + ".lock"); }
    std::filesystem::path snapshot(std::string_view commit) const { return dir_ / "snapshots" / std::string(commit); }

    // The commit refs/<revision> names (or the revision itself when it is one).
    std::optional<std::string> commit_of(std::string_view revision) const;
    Status write_ref(std::string_view revision, std::string_view commit) const;
    // snapshots/<commit>/<file> as a relative link to blobs/<etag> (replacing any
    // older link there).
    Status link(std::string_view commit, std::string_view file, std::string_view etag) const;
    Status make_dirs() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path locks_;
};

// An exclusive flock(2) on a blob's lock file, held for the life of the object.
// flock is per open file, so it keeps threads of one process apart as well.
class BlobLock {
public:
    BlobLock() = default;
    ~BlobLock();
    BlobLock(BlobLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    BlobLock& operator=(BlobLock&&) = delete;
    BlobLock(const BlobLock&) = delete;
    BlobLock& operator=(const BlobLock&) = delete;

    // Waits for the lock; gives up with an error once `cancel` is set.
    static Result<BlobLock> acquire(const std::filesystem::path& path, const std::atomic<bool>* cancel);

private:
    explicit BlobLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace sotto::hub::detail
