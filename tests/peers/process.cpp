/*
 * Launches the scripted Python peers and turns what they record on disk into values a test can
 * check. Starting a peer blocks until it has printed its port or the timeout has passed.
 * SelfhostPeer gives the script two file paths in a folder of its own, and its accessors read
 * those files afresh on each call. A result therefore covers only what the script has written so
 * far, and a test may have to poll for it.
 */
#include "peers/process.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/records.hpp"

namespace sotto::test {

std::filesystem::path peers_dir() { return std::filesystem::path(SOTTO_SOURCE_DIR) / "tests" / "peers"; }

std::unique_ptr<PeerProcess> PeerProcess::start(const std::string& script, const std::vector<std::string>& args,
                                                std::string* error, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{"/usr/bin/python3", (peers_dir() / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<PeerProcess> peer(new PeerProcess);
    peer->process_ = ChildProcess(std::move(argv));
    // Skips the five characters of "PORT ", so "PORT 40123" gives 40123. Without such a line port_
    // keeps its initial 0, which the next check treats as failure.
    if (const auto line = peer->process_.wait_for_line("PORT ", timeout)) peer->port_ = std::stoi(line->substr(5));
    if (peer->port_ > 0) return peer;
    if (error) {
        *error = peer->process_.started()
                     ? script + " did not report its port:\n" + peer->process_.out() + peer->process_.err()
                     : peer->process_.start_error();
    }
    return nullptr;  // the peer is stopped with its object
}

SelfhostPeer::SelfhostPeer(const std::string& behaviour, const std::vector<std::string>& extra_args) {
    // The process id keeps test programs running at once apart, and the counter separates peers
    // within one program.
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("sotto-peer-" + std::to_string(getpid()) + "-" + std::to_string(seq.fetch_add(1)));
    // Process ids get reused, so a folder left by an earlier run could bear this name and its old
    // records would be counted.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args{"--behaviour", behaviour,
                                  "--record",    (dir_ / "record.jsonl").string(),
                                  "--audio-out", (dir_ / "audio.raw").string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // A failed start does not throw: process_ stays null, which running() reports, and error_
    // holds the reason.
    process_ = PeerProcess::start("selfhost_peer.py", args, &error_);
}

SelfhostPeer::~SelfhostPeer() {
    // The peer has to stop before its folder goes, or it could still be writing there during the
    // removal.
    process_.reset();
    // With an error code remove_all reports failures instead of throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string SelfhostPeer::url(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(port()) + "/asr";
}

std::filesystem::path SelfhostPeer::record_file() const { return dir_ / "record.jsonl"; }

std::vector<std::string> SelfhostPeer::texts_received() const {
    std::vector<std::string> out;
    for (const auto& r : read_json_lines(record_file())) {
        if (r["event"] == "text") out.push_back(r["data"]);
    }
    return out;
}

std::vector<std::size_t> SelfhostPeer::audio_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : read_json_lines(record_file())) {
        if (r["event"] == "binary") out.push_back(r["size"]);
    }
    return out;
}

int SelfhostPeer::connections() const {
    int n = 0;
    for (const auto& r : read_json_lines(record_file())) n += r["event"] == "connect";
    return n;
}

std::optional<int> SelfhostPeer::close_code() const {
    for (const auto& r : read_json_lines(record_file())) {
        // A "closed" record without a numeric code is passed over and the search goes on, so the
        // first numeric one wins.
        if (r["event"] == "closed" && r["code"].is_number()) return r["code"].get<int>();
    }
    return std::nullopt;
}

std::string SelfhostPeer::audio() const {
    // Binary mode keeps the bytes exact; if the file cannot be opened, the result is an empty
    // string.
    std::ifstream in(dir_ / "audio.raw", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace sotto::test
