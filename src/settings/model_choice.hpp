#pragma once
// What the settings tab's "识别模型" pop-up needs from the program: the models it
// offers for the bundled server, which of them are downloaded already, how the
// current one is doing, and a way to put a newly saved choice to work at once.

#include <string>
#include <vector>

namespace sotto {

struct ModelChoiceItem {
    std::string value;  // the `local_model` value
    std::string title;  // "Whisper small（970 MB，较准确，中文推荐，较慢）"
    bool downloaded = false;  // present in the model cache, or needs no download
};

class ModelChoice {
public:
    virtual ~ModelChoice() = default;

    // The pop-up's items in order. `configured` is always among them: a value the
    // offered list lacks (another repository, a folder) comes last, titled by itself.
    virtual std::vector<ModelChoiceItem> items(const std::string& configured) = 0;

    // One short line on the bundled server's model, in the user's words
    // ("正在下载 Whisper base：37%", "Whisper base 已就绪", "下载失败：…"); empty when
    // there is nothing to say. Polled while the window is open.
    virtual std::string status_text() = 0;

    // The configuration file was saved: a changed `local_model` starts now (its
    // download, then the server with it) instead of at the next dictation.
    virtual void apply_saved() = 0;
};

}  // namespace sotto
