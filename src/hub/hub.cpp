/*
 * Brings the requested files of a model repository into the local cache and returns the snapshot
 * folder that holds them. snapshot_download() checks the names, then lets Download::online() ask
 * the hub about each file, fetch the missing blobs, link them into the snapshot and last of all
 * move the ref. Steps return either a value or a Failure, and its unreachable flag decides whether
 * cached() may answer instead. fetch() owns the partial file, its lock, the running offset and the
 * checksum, while transfer() moves offset and checksum forward as bytes arrive. Progress counters
 * live in the Download object, which therefore serves one online() call.
 */
#include "hub/hub.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <variant>

#include "common/log.hpp"
#include "hub/cache.hpp"
#include "hub/http.hpp"

namespace sotto::hub {

namespace {

namespace fs = std::filesystem;
using namespace detail;

LogTarget logt("sotto::hub");

constexpr int kTransferAttempts = 3;  // a cut-off transfer is resumed this often when it made progress
// Least time between two progress reports that are not forced.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// What the hub said about one file.
struct FileMeta {
    // Points into the caller's file list, which has to outlive this object.
    const FileRequest* request = nullptr;
    bool absent = false;  // an optional file the repository does not hold
    std::string commit;
    std::string etag;
    // Empty when the hub gave no usable number; the size checks in fetch() are then skipped.
    std::optional<std::uint64_t> size;
    std::string url;  // where its bytes are
};

// Why a step failed: the hub unreachable (or in trouble) lets the cached
// snapshot stand in; a refusal, a bad answer or a local fault does not.
struct Failure {
    Error error;
    bool unreachable = false;
    bool cancelled = false;
};

template <typename T>
using Step = std::variant<T, Failure>;

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { reset(); }
    // Starts a new digest. Needed whenever the partial file is emptied, and before any further use
    // after hex(), which finishes the digest.
    void reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &n);
        std::string out;
        for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<std::uint64_t> parse_size(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    if (it == headers.end() || it->second.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto* end = it->second.data() + it->second.size();
    const auto [ptr, ec] = std::from_chars(it->second.data(), end, value);
    // The whole value has to be a number that fits: "12a", "-1" and an overflow count as no size
    // rather than as a wrong one.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// The text of an HTTP refusal; nullopt for a status that means the hub is in
// trouble (5xx, 429, ...), which lets the cache stand in.
std::optional<std::string> refusal(long status, bool token_sent) {
    // The token_sent note tells a missing token from one the hub did not accept.
    if (status == 401 || status == 403) {
        return fmt::format("HTTP {}: the repository needs a token or is gated/private{}", status,
                           token_sent ? " (the token was refused)" : "");
    }
    if (status == 404) return std::string("HTTP 404: no such repository or file");
    // 408 and 429 are left out because they are passing states, so the cached copy may be used for
    // them.
    if (status >= 400 && status < 500 && status != 408 && status != 429) return fmt::format("HTTP {}", status);
    return std::nullopt;
}

class Download {
public:
    Download(std::string_view repo_id, const HubOptions& options, const ProgressFn& progress,
             const std::atomic<bool>* cancel)
        : repo_(repo_id),
          options_(options),
          cache_(options.cache_dir, repo_id),
          origin_(url_origin(options.endpoint)),
          progress_(progress),
          cancel_(cancel) {}

    Step<fs::path> online(const std::vector<FileRequest>& files);
    Result<fs::path> cached(const std::vector<FileRequest>& files) const;
    const RepoCache& cache() const { return cache_; }

private:
    Step<FileMeta> metadata(const FileRequest& file, const std::string& revision) const;
    Step<bool> fetch(const FileMeta& meta);
    Step<bool> transfer(const FileMeta& meta, int fd, std::uint64_t& offset, Sha256& sha, bool& restart);

    Failure fail(const FileMeta& meta, std::string cause, bool unreachable = false) const {
        return fail(meta.request->name, std::move(cause), unreachable);
    }
    Failure fail(std::string_view file, std::string cause, bool unreachable = false) const {
        return Failure{Error::with_cause(context(file), std::move(cause)), unreachable};
    }
    std::string context(std::string_view file) const {
        return fmt::format("Cannot download {} of {} into {}", file, repo_, options_.cache_dir.string());
    }
    bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }
    void report(const std::string& file, bool force);

    std::string repo_;
    // Held by reference, as is progress_: both have to outlive the Download.
    const HubOptions& options_;
    RepoCache cache_;
    std::string origin_;
    const ProgressFn& progress_;
    const std::atomic<bool>* cancel_;

    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;     // bytes of files already complete
    std::uint64_t current_ = 0;  // bytes of the file in transfer
    std::optional<std::chrono::steady_clock::time_point> last_report_;
};

void Download::report(const std::string& file, bool force) {
    if (!progress_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first report passes because last_report_ is still empty; later ones are dropped until
    // the interval is over, unless forced.
    if (!force && last_report_ && now - *last_report_ < kProgressInterval) return;
    last_report_ = now;
    progress_(Progress{.file = file, .done = done_ + current_, .total = total_});
}

Step<FileMeta> Download::metadata(const FileRequest& file, const std::string& revision) const {
    FileMeta meta;
    meta.request = &file;
    HttpRequest request;
    // The revision is one path segment, so its slashes are encoded, whereas those of the file name
    // stay as separators.
    request.url = fmt::format("{}/{}/resolve/{}/{}", options_.endpoint, repo_, url_escape(revision, false),
                              url_escape(file.name, true));
    request.head = true;
    request.token = options_.token ? &*options_.token : nullptr;
    request.origin = origin_;
    request.total_timeout = options_.etag_timeout;
    request.connect_timeout = options_.etag_timeout;
    // An absolute redirect is kept as the answer: its headers carry the commit and the x-linked
    // values read below, which would be lost by following it.
    request.relative_redirects_only = true;
    request.keep_going = [this] { return !cancelled(); };
    const HttpOutcome out = perform(request);
    if (out.failure == HttpFailure::aborted)
        return Failure{Error(context(file.name)).context("cancelled"), false, true};
    if (out.failure == HttpFailure::network) return fail(meta, out.error, true);
    const auto& r = out.response;
    const bool redirected = !r.location.empty() && r.status >= 300 && r.status < 400;
    if (!redirected && (r.status < 200 || r.status >= 300)) {
        // Only an optional file may be missing. The caller sees it through the absent flag, with
        // commit and ETag left empty.
        if (r.status == 404 && !file.required) {
            meta.absent = true;
            return meta;
        }
        if (auto text = refusal(r.status, request.token != nullptr)) return fail(meta, *text);
        // Statuses without a refusal text, such as 500 or 429, count as the hub being unreachable.
        return fail(meta, fmt::format("HTTP {} from the hub", r.status), true);
    }
    const auto header = [&](const char* name) {
        const auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string() : it->second;
    };
    meta.commit = lower(header("x-repo-commit"));
    // The linked ETag describes the file itself, the plain one the answer at hand, so the linked
    // one wins where both are sent.
    std::string etag = header("x-linked-etag");
    if (etag.empty()) etag = header("etag");
    meta.etag = normalize_etag(etag);
    // Sha256::hex() writes lower case; without this an upper-case ETag would fail the comparison
    // in fetch().
    if (is_sha256(meta.etag)) meta.etag = lower(meta.etag);
    meta.size = parse_size(r.headers, "x-linked-size");
    // In a redirect, content-length is the length of the redirect's own body and says nothing
    // about the file.
    if (!meta.size && !redirected) meta.size = parse_size(r.headers, "content-length");
    meta.url = redirected ? r.location : r.url;
    // Both become file names: a hostile hub must not reach outside the cache.
    if (!is_commit(meta.commit)) return fail(meta, "the hub's answer has no valid commit id (X-Repo-Commit)");
    if (!is_safe_etag(meta.etag)) return fail(meta, "the hub's answer has no valid ETag");
    return meta;
}

// Sends one request for the bytes from offset on. True means that the exchange ended well, though
// not that the file is complete; false goes with restart set. offset and sha are the caller's, so
// what arrived before a failure still counts for the next attempt.
Step<bool> Download::transfer(const FileMeta& meta, int fd, std::uint64_t& offset, Sha256& sha, bool& restart) {
    const bool check_sha = is_sha256(meta.etag);
    // Callbacks can only say stop, so a local fault is noted here and looked at before the
    // outcome, which would otherwise pass for a cancellation.
    std::optional<std::string> local_error;
    HttpRequest request;
    request.url = meta.url;
    request.token = options_.token ? &*options_.token : nullptr;
    request.origin = origin_;
    request.connect_timeout = options_.download_timeout;
    // No total timeout is set: a large file may take as long as it needs while bytes keep
    // arriving.
    request.stall_timeout = options_.download_timeout;
    if (offset > 0) request.range_from = offset;
    request.keep_going = [this] { return !cancelled(); };
    request.on_headers = [&](long status, const std::map<std::string, std::string>& headers) {
        if (status == 206) {
            const auto range = headers.find("content-range");
            // With offset 500 the header must start with "bytes 500-". Bytes from another position
            // would be written in the wrong place.
            if (range == headers.end() || !range->second.starts_with(fmt::format("bytes {}-", offset))) {
                restart = true;  // resumed elsewhere than asked: start over
                return false;
            }
            return true;
        }
        // A 2xx other than 206 carries the file from its first byte. File, offset and checksum go
        // back to zero together, since they must describe the same bytes.
        if (offset > 0) {  // the whole file after all
            if (::ftruncate(fd, 0) != 0) {
                local_error = fmt::format("cannot truncate the partial file: {}", std::strerror(errno));
                return false;
            }
            offset = 0;
            current_ = 0;
            sha.reset();
        }
        return true;
    };
    request.on_body = [&](std::string_view bytes) {
        if (cancelled()) return false;
        // pwrite may take fewer bytes than offered, so the loop goes on with the rest at its own
        // position.
        for (std::size_t written = 0; written < bytes.size();) {
            const auto n =
                ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A result of 0 sets no errno, so EIO stands in for it; treating it as an error
                // also keeps the loop from spinning.
                local_error = fmt::format("cannot write {}: {}", cache_.incomplete(meta.etag).string(),
                                          std::strerror(n < 0 ? errno : EIO));
                return false;
            }
            written += static_cast<std::size_t>(n);
        }
        if (check_sha) sha.update(bytes);
        // Moved only after the whole chunk is written, so offset counts bytes that are both in the
        // file and in the checksum.
        offset += bytes.size();
        current_ = offset;
        report(meta.request->name, false);
        return true;
    };
    const HttpOutcome out = perform(request);
    // The order matters: a local fault and a restart both reach this point as aborted, and only
    // what remains after them is a real cancellation.
    if (local_error) return fail(meta, *local_error);
    if (restart) return false;
    if (out.failure == HttpFailure::aborted) {
        return Failure{Error(context(meta.request->name)).context("cancelled"), false, true};
    }
    if (out.failure == HttpFailure::network) return fail(meta, out.error, true);
    const long status = out.response.status;
    if (status == 416) {  // the partial file is no prefix of this one
        restart = true;
        return false;
    }
    if (status < 200 || status >= 300) {
        if (auto text = refusal(status, request.token != nullptr)) return fail(meta, *text);
        return fail(meta, fmt::format("HTTP {} from the hub", status), true);
    }
    return true;
}

// Completes one blob under its lock: resumes or starts the partial file, checks size and checksum,
// then renames it. The blob name thus appears only once those checks have passed.
Step<bool> Download::fetch(const FileMeta& meta) {
    const fs::path blob = cache_.blob(meta.etag);
    const fs::path partial = cache_.incomplete(meta.etag);
    // Taken before the partial file is opened, because two writers would spoil each other's bytes.
    // It is held until this method returns, after the rename.
    auto lock = BlobLock::acquire(cache_.lock_file(meta.etag), cancel_);
    if (!lock) {
        return Failure{Error::wrap(context(meta.request->name), lock.error()), false, cancelled()};
    }
    std::error_code ec;
    // online() looked before the lock was held, so the blob may have appeared since. Two requested
    // files with the same ETag also end here the second time.
    if (fs::exists(blob, ec)) return true;  // another process wrote it meanwhile

    const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(meta, fmt::format("cannot open {}: {}", partial.string(), std::strerror(errno)));
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    const auto restart_from_zero = [&]() -> bool { return ::ftruncate(fd, 0) == 0; };

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(meta, fmt::format("cannot read {}: {}", partial.string(), std::strerror(errno)));
    std::uint64_t offset = static_cast<std::uint64_t>(st.st_size);
    // A partial file longer than the file itself cannot be a beginning of it.
    if (meta.size && offset > *meta.size) {
        if (!restart_from_zero()) return fail(meta, fmt::format("cannot truncate {}", partial.string()));
        offset = 0;
    }
    Sha256 sha;
    const bool check_sha = is_sha256(meta.etag);
    if (check_sha && offset > 0) {  // the resumed bytes count in the checksum too
        std::string buffer(1 << 20, '\0');
        for (std::uint64_t at = 0; at < offset;) {
            // Reads at most 1 MiB at a time and never past offset. A read of nothing means that
            // the file has shrunk, and is an error rather than an endless loop.
            const auto n =
                ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), offset - at), static_cast<off_t>(at));
            if (n <= 0) return fail(meta, fmt::format("cannot read {}", partial.string()));
            sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            at += static_cast<std::uint64_t>(n);
        }
    }
    if (offset > 0) logt->info("Resuming {} of {} at byte {}", meta.request->name, repo_, offset);
    else logt->info("Downloading {} of {} ({} bytes)", meta.request->name, repo_, meta.size.value_or(0));

    // Allows a single restart from zero; a second request for one means that the hub keeps
    // answering with the wrong range.
    bool restarted = false;
    for (int attempt = 1;; ++attempt) {
        current_ = offset;
        // Asking for bytes past the end would bring a 416, so a full partial file skips the
        // transfer and goes straight to the checks.
        if (meta.size && offset == *meta.size && offset > 0) break;  // complete, only not renamed
        const std::uint64_t before = offset;
        bool restart = false;
        auto step = transfer(meta, fd, offset, sha, restart);
        if (restart && !restarted) {
            restarted = true;
            if (!restart_from_zero()) return fail(meta, fmt::format("cannot truncate {}", partial.string()));
            offset = 0;
            sha.reset();
            continue;
        }
        if (restart) return fail(meta, "the hub does not resume transfers where asked");
        if (auto* failure = std::get_if<Failure>(&step)) {
            // A cut-off connection that brought bytes is worth resuming at once.
            if (failure->unreachable && offset > before && attempt < kTransferAttempts) {
                logt->warn("Transfer of {} cut off at byte {} ({}); resuming", meta.request->name, offset,
                           failure->error.chain().back());
                continue;
            }
            return std::move(*failure);
        }
        // The exchange ended without an error but short of the announced size: resumed under the
        // same limits.
        if (meta.size && offset < *meta.size && offset > before && attempt < kTransferAttempts) continue;
        break;
    }
    if (meta.size && offset != *meta.size) {
        // Marked unreachable, so the cached snapshot may stand in. The partial file stays for a
        // later run to resume.
        return fail(meta, fmt::format("the hub sent {} bytes of {}", offset, *meta.size), true);
    }
    if (check_sha) {
        const std::string got = sha.hex();
        if (got != meta.etag) {
            ::unlink(partial.c_str());  // useless for resuming: its bytes are wrong
            // Not marked unreachable: wrong content is reported and not covered up by the cached
            // copy.
            return fail(meta, fmt::format("checksum mismatch: SHA-256 {} instead of {}", got, meta.etag));
        }
    }
    // The data goes to disk before the name does, otherwise a crash could leave a blob with
    // missing contents that later runs take as complete. Both names are in the blobs folder, so
    // the rename is atomic.
    if (::fsync(fd) != 0 || ::rename(partial.c_str(), blob.c_str()) != 0) {
        return fail(meta, fmt::format("cannot store {}: {}", blob.string(), std::strerror(errno)));
    }
    return true;
}

Step<fs::path> Download::online(const std::vector<FileRequest>& files) {
    // Every file from one commit: the first answer names it, the others are asked
    // for at that commit, so that a push in between cannot mix two versions.
    std::vector<FileMeta> metas;
    std::string revision = options_.revision;
    std::string commit;
    for (const auto& file : files) {
        // Until a file is found the revision name is asked for; from then on the commit. If the
        // first file is optional and absent, the second one names the commit.
        auto step = metadata(file, commit.empty() ? revision : commit);
        if (auto* failure = std::get_if<Failure>(&step)) return std::move(*failure);
        auto& meta = std::get<FileMeta>(step);
        if (!meta.absent && commit.empty()) commit = meta.commit;
        if (!meta.absent && meta.commit != commit) {
            return fail(meta, fmt::format("the hub answered with commit {} instead of {}", meta.commit, commit));
        }
        metas.push_back(std::move(meta));
    }
    // Reached when each requested file is optional and absent. files.front() is valid because
    // check_request() refuses an empty list.
    if (commit.empty()) return fail(files.front().name, "the repository holds none of the requested files");
    if (auto made = cache_.make_dirs(); !made) return Failure{Error::wrap(context(files.front().name), made.error())};

    // Holds pointers into metas, so metas must not grow from here on.
    std::vector<const FileMeta*> missing;
    std::error_code ec;
    for (const auto& meta : metas) {
        if (meta.absent) continue;
        // The sum is complete before the first transfer, so the total shown to the caller stays
        // the same. A file of unknown size adds nothing to it.
        total_ += meta.size.value_or(0);
        if (fs::exists(cache_.blob(meta.etag), ec)) done_ += meta.size.value_or(0);
        else missing.push_back(&meta);
    }
    for (const FileMeta* meta : missing) {
        auto step = fetch(*meta);
        if (auto* failure = std::get_if<Failure>(&step)) return std::move(*failure);
        // Without an announced size, the bytes just received are counted. current_ is then
        // cleared, since report() adds it to done_ and would count them twice.
        done_ += meta->size.value_or(current_);
        current_ = 0;
        if (auto linked = cache_.link(commit, meta->request->name, meta->etag); !linked) {
            return Failure{Error::wrap(context(meta->request->name), linked.error())};
        }
    }
    // Covers the files whose blobs were there from the start; for those just fetched, link() finds
    // the right target and returns.
    for (const auto& meta : metas) {
        if (meta.absent) continue;
        if (auto linked = cache_.link(commit, meta.request->name, meta.etag); !linked) {
            return Failure{Error::wrap(context(meta.request->name), linked.error())};
        }
    }
    // The name moves to the new commit only once all of it is here, so that a
    // failed update leaves the older complete snapshot to fall back on.
    if (auto ref = cache_.write_ref(revision, commit); !ref) {
        return Failure{Error::wrap(context(files.front().name), ref.error())};
    }
    // Forced, because the last bytes may have fallen within the interval and the caller would not
    // see the final count.
    report(missing.empty() ? metas.back().request->name : missing.back()->request->name, true);
    return cache_.snapshot(commit);
}

Result<fs::path> Download::cached(const std::vector<FileRequest>& files) const {
    // Works from the ref file and the links alone, without any request to the hub.
    const auto commit = cache_.commit_of(options_.revision);
    if (!commit) {
        return Error(
            fmt::format("{} holds no copy of {} (revision {})", options_.cache_dir.string(), repo_, options_.revision));
    }
    const fs::path snapshot = cache_.snapshot(*commit);
    std::error_code ec;
    for (const auto& file : files) {
        // exists() follows the link, so a link whose blob is gone counts as missing too. An
        // optional file may be absent, as the hub may not hold it either.
        if (file.required && !fs::exists(snapshot / file.name, ec)) {
            return Error(fmt::format("{} holds no complete copy of {} (revision {}): {} is missing",
                                     options_.cache_dir.string(), repo_, options_.revision, file.name));
        }
    }
    return snapshot;
}

}  // namespace

namespace {

// Names that become paths in the cache, checked before any of them is used.
Status check_request(std::string_view repo_id, const std::vector<FileRequest>& files, const HubOptions& options) {
    if (!is_repo_id(repo_id)) return Error(fmt::format("Not a model repository id: \"{}\"", repo_id));
    if (!is_safe_revision(options.revision)) return Error(fmt::format("Not a revision: \"{}\"", options.revision));
    if (files.empty()) return Error(fmt::format("No files of {} requested", repo_id));
    for (const auto& file : files) {
        if (!is_safe_file_name(file.name)) {
            return Error(fmt::format("Not a file name inside a repository: \"{}\"", file.name));
        }
    }
    return {};
}

}  // namespace

Result<fs::path> cached_snapshot(std::string_view repo_id, const std::vector<FileRequest>& files,
                                 const HubOptions& options) {
    if (Status checked = check_request(repo_id, files, options); !checked) return checked.take_error();
    // The empty progress function is a temporary that Download refers to, so the object is used
    // and dropped within this one statement.
    return Download(repo_id, options, {}, nullptr).cached(files);
}

Result<fs::path> snapshot_download(std::string_view repo_id, const std::vector<FileRequest>& files,
                                   const HubOptions& options, const ProgressFn& progress,
                                   const std::atomic<bool>* cancel) {
    if (Status checked = check_request(repo_id, files, options); !checked) return checked.take_error();
    Download download(repo_id, options, progress, cancel);
    // Returns before any request is made, so offline use depends wholly on an earlier complete
    // download.
    if (options.offline) {
        return download.cached(files).context(fmt::format("Cannot use {} offline (HF_HUB_OFFLINE is set)", repo_id));
    }
    auto step = download.online(files);
    if (auto* path = std::get_if<fs::path>(&step)) return std::move(*path);
    auto& failure = std::get<Failure>(step);
    // A refusal, a local fault, a bad checksum and a cancellation end here, even if an older copy
    // is in the cache.
    if (!failure.unreachable) return std::move(failure.error);
    // online() writes the ref last, so after a failed update this still finds the snapshot that
    // was complete before.
    auto cached = download.cached(files);
    if (!cached) {
        // Keeps both reasons: why the hub could not deliver, and why the cache could not stand in.
        return Error::wrap(failure.error.message(),
                           Error::wrap(fmt::format("{}", failure.error.chain().back()), cached.error()));
    }
    logt->warn("The hub is unreachable ({}); using the cached copy of {} in {}", failure.error.chain().back(), repo_id,
               cached->string());
    return cached;
}

}  // namespace sotto::hub
