#pragma once
// A ModelChoice over a fixed list, for the settings window's tests: the program's
// own one needs the model cache and the bundled server. Its items and saves are
// recorded in the fakes' call list ("model:items:<configured>", "model:apply_saved"),
// so their order against launch at login shows; the status line's text may be
// changed from any thread.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "settings/model_choice.hpp"
#include "support/fake_desktop.hpp"

namespace sotto::settings::test_window {

// The offered models as a user sees them on a machine with whisper-base downloaded.
inline std::vector<ModelChoiceItem> offered_items() {
    return {
        {"openai/whisper-tiny", "Whisper tiny（150 MB，最快，准确度一般）", false},
        {"openai/whisper-base", "Whisper base（290 MB，较快，准确，推荐）", true},
        {"openai/whisper-small", "Whisper small（970 MB，较准确，较慢）", false},
        {"pocketsphinx", "PocketSphinx（无需下载，仅英文，准确度低）", true},
    };
}

class ListedModels final : public ModelChoice {
public:
    ListedModels(test::FakeState& state, std::vector<ModelChoiceItem> items = offered_items())
        : state_(state), items_(std::move(items)) {}

    std::vector<ModelChoiceItem> items(const std::string& configured) override {
        state_.calls.push_back("model:items:" + configured);
        std::vector<ModelChoiceItem> out = items_;
        bool listed = false;
        for (const ModelChoiceItem& item : out) listed = listed || item.value == configured;
        if (!listed) out.push_back({configured, configured, false});
        return out;
    }

    std::string status_text() override {
        const std::lock_guard lock(mutex_);
        ++status_polls_;
        return status_;
    }

    void apply_saved() override { state_.calls.push_back("model:apply_saved"); }

    void set_status(std::string text) {
        const std::lock_guard lock(mutex_);
        status_ = std::move(text);
    }

    int status_polls() {
        const std::lock_guard lock(mutex_);
        return status_polls_;
    }

private:
    test::FakeState& state_;
    std::vector<ModelChoiceItem> items_;
    std::mutex mutex_;
    std::string status_;
    int status_polls_ = 0;
};

}  // namespace sotto::settings::test_window
