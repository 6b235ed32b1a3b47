/*
 * Keeps one model repository's cache on disk and vets the names that become paths in it. File
 * contents are blobs named by ETag, a snapshot folder per commit holds relative links to them, and
 * small ref files map a revision to a commit. The path builders, write_ref() and link() do no
 * checking of their own, so a caller first passes names through the is_ checks here. make_dirs()
 * has to run before a BlobLock is acquired, because the lock file is opened in a folder it
 * creates.
 */
#include "hub/cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "common/fs.hpp"

namespace sotto::hub::detail {

namespace fs = std::filesystem;

namespace {

// True for an empty text too, which is why both callers test the length first.
bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool is_safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Splits at '/' and checks each component with `ok`.
template <typename Ok>
bool all_components(std::string_view text, Ok ok) {
    // A slash at either end would mean an absolute path or an empty last component. For "a/b" the
    // loop checks "a", moves start to 2, checks "b" and stops because no slash follows; "a//b"
    // fails on the empty part in the middle.
    if (text.empty() || text.front() == '/' || text.back() == '/') return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto slash = text.find('/', start);
        const auto end = slash == std::string_view::npos ? text.size() : slash;
        const auto part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || !ok(part)) return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

bool is_commit(std::string_view text) { return (text.size() == 40 || text.size() == 64) && is_hex(text); }

bool is_sha256(std::string_view text) { return text.size() == 64 && is_hex(text); }

bool is_safe_etag(std::string_view text) {
    // '/' is not a safe character and a leading dot is barred, so what passes is a single path
    // component and neither "." nor "..".
    return !text.empty() && text.size() <= 128 && text.front() != '.' &&
           std::all_of(text.begin(), text.end(), is_safe_char);
}

bool is_safe_revision(std::string_view text) {
    return text.size() <= 256 && all_components(text, [](std::string_view part) {
               // Stricter than all_components, which refuses a part that is exactly "..": here
               // "v1..v2" fails as well.
               return part.find("..") == std::string_view::npos && std::all_of(part.begin(), part.end(), is_safe_char);
           });
}

bool is_safe_file_name(std::string_view text) {
    // Any characters but the separators and control characters: repositories hold
    // names with blanks and non-ASCII letters.
    return text.size() <= 1024 && all_components(text, [](std::string_view part) {
               // The cast matters where char is signed: the bytes of a UTF-8 letter would be
               // negative there, compare below 0x20 and be refused.
               return std::none_of(part.begin(), part.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\\'; });
           });
}

std::string normalize_etag(std::string_view header) {
    // The prefix has to go first, or the quote test would find a W in front. W/"abc" and "abc"
    // both become abc; a value without a pair of quotes stays as it is.
    if (header.starts_with("W/")) header.remove_prefix(2);
    if (header.size() >= 2 && header.front() == '"' && header.back() == '"')
        header = header.substr(1, header.size() - 2);
    return std::string(header);
}

RepoCache::RepoCache(const fs::path& cache_dir, std::string_view repo_id) {
    // "org/name" becomes "models--org--name", one folder per repository. The search can go on from
    // pos because the inserted dashes hold no slash.
    std::string folder = "models--" + std::string(repo_id);
    for (auto pos = folder.find('/'); pos != std::string::npos; pos = folder.find('/', pos))
        folder.replace(pos, 1, "--");
    dir_ = cache_dir / folder;
    locks_ = cache_dir / ".locks" / folder;
}

Status RepoCache::make_dirs() const {
    std::error_code ec;
    for (const auto& d : {dir_ / "blobs", dir_ / "refs", dir_ / "snapshots", locks_}) {
        fs::create_directories(d, ec);
        if (ec) return Error::with_cause(fmt::format("Cannot create the cache folder {}", d.string()), ec.message());
    }
    return {};
}

std::optional<std::string> RepoCache::commit_of(std::string_view revision) const {
    if (!is_safe_revision(revision)) return std::nullopt;
    // The ref file comes first; a revision that looks like a commit stands for itself only when no
    // such file can be read. A ref file whose trimmed text is no commit id gives nothing.
    auto text = read_file(dir_ / "refs" / std::string(revision), "");
    if (!text) {
        if (is_commit(revision)) return std::string(revision);
        return std::nullopt;
    }
    std::string commit = *text;
    while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
    if (!is_commit(commit)) return std::nullopt;
    return commit;
}

Status RepoCache::write_ref(std::string_view revision, std::string_view commit) const {
    if (revision == commit) return {};  // a commit needs no name
    const fs::path ref = dir_ / "refs" / std::string(revision);
    std::error_code ec;
    // A revision may hold slashes: "refs/pr/1" is stored as refs/refs/pr/1 and needs its parent
    // folders.
    fs::create_directories(ref.parent_path(), ec);
    return write_file_atomic(ref, commit, fmt::format("Cannot write {}", ref.string()), 0644);
}

Status RepoCache::link(std::string_view commit, std::string_view file, std::string_view etag) const {
    const fs::path link_path = snapshot(commit) / std::string(file);
    std::error_code ec;
    fs::create_directories(link_path.parent_path(), ec);
    if (ec) return Error::with_cause(fmt::format("Cannot create {}", link_path.parent_path().string()), ec.message());
    // ../../blobs/<etag> from snapshots/<commit>/, one more ../ per subfolder.
    fs::path target = "../..";
    // "onnx/model.bin" has one slash, so its target is ../../../blobs/ plus the ETag. Being
    // relative, the links survive a move of the whole cache folder.
    for (auto depth = std::count(file.begin(), file.end(), '/'); depth > 0; --depth) target /= "..";
    target /= "blobs";
    target /= std::string(etag);
    std::error_code read_ec;
    // A link that is already right is left alone, so linking the same file twice is harmless. With
    // no link there, read_symlink returns an empty path, which differs from the target.
    if (fs::read_symlink(link_path, read_ec) == target) return {};
    // A new link beside it, renamed over the old one: readers never see no link.
    const fs::path tmp =
        link_path.parent_path() / fmt::format(".{}.{}.{}", link_path.filename().string(), ::getpid(),
                                              std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // create_symlink fails on an existing name, so a leftover of an interrupted run has to go
    // first.
    fs::remove(tmp, ec);
    fs::create_symlink(target, tmp, ec);
    if (!ec) fs::rename(tmp, link_path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return Error::with_cause(fmt::format("Cannot link {}", link_path.string()), ec.message());
    }
    return {};
}

BlobLock::~BlobLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Result<BlobLock> BlobLock::acquire(const fs::path& path, const std::atomic<bool>* cancel) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error::from_errno(fmt::format("Cannot open the lock file {}", path.string()), errno);
    // Owns the descriptor from here on, so the error returns below close it.
    BlobLock lock(fd);
    // Polled rather than blocking so that a cancelled download does not wait for
    // another process's whole transfer.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means that another holder has the lock, EINTR that a signal came in between;
        // both lead to a new try after the pause.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return Error::from_errno(fmt::format("Cannot lock {}", path.string()), errno);
        }
        // Looked at only after a failed try, so a free lock is taken even when cancel is already
        // set.
        if (cancel != nullptr && cancel->load()) return Error("cancelled");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lock;
}

}  // namespace sotto::hub::detail
